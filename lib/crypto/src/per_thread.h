// One object per thread, made on the thread's first call and destroyed when the thread ends.
#pragma once

#if defined(__MINGW32__)
#include <pthread.h>

#include <cstdlib>
#endif

namespace veltro {

// MinGW-w64's GCC keeps thread_local variables in emulated TLS, whose storage winpthreads frees
// at thread exit before the variables' destructors run: a `thread_local T` with a destructor is
// destroyed in freed memory there (a crash as soon as the memory is reused). On MinGW the object
// lives on the heap behind a pthread key, whose destructor deletes it; elsewhere it is a plain
// thread_local.
template <typename T>
T& per_thread() {
#if defined(__MINGW32__)
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    if (pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); }) != 0) std::abort();
    return k;
  }();
  auto* object = static_cast<T*>(pthread_getspecific(key));
  if (object == nullptr) {
    object = new T();
    if (pthread_setspecific(key, object) != 0) std::abort();
  }
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace veltro
