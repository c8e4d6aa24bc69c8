#include "veltro/test_support/send_hook.h"

#include <mutex>
#include <utility>

#ifdef __linux__
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#endif

namespace veltro::testing {
namespace {

std::mutex hook_mutex;
SendHook installed;  // guarded by hook_mutex

}  // namespace

ScopedSendHook::ScopedSendHook(SendHook hook) {
  std::lock_guard lock(hook_mutex);
  installed = std::move(hook);
}

ScopedSendHook::~ScopedSendHook() {
  std::lock_guard lock(hook_mutex);
  installed = nullptr;
}

#ifdef __linux__

bool send_hook_supported() {
  return true;
}

namespace {

thread_local bool in_hook = false;

// The hook's verdict on one send: 0 to send, else the errno to fail with.
int consult(int socket, const void* data, std::size_t size) {
  if (in_hook) return 0;
  SendHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = installed;  // called without the lock: the hook may send, and take its time
  }
  if (!hook) return 0;
  in_hook = true;
  const int verdict = hook(socket, ByteView(static_cast<const std::uint8_t*>(data), size));
  in_hook = false;
  return verdict;
}

}  // namespace
}  // namespace veltro::testing

// A sanitizer's runtime has its own `send` in front of the C library's, and reaches it under this
// name; ours goes in front of it, so that its bookkeeping stays. Absent without a sanitizer.
extern "C" ssize_t __interceptor_send(int, const void*, size_t, int) __attribute__((weak));

// The program's own `send`, in front of the C library's: Asio sends a datagram held in one buffer
// with it. Defined in the program, it is the one every call in the program reaches.
extern "C" ssize_t send(int socket, const void* data, size_t size, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send next = __interceptor_send != nullptr
                               ? &__interceptor_send
                               : reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  if (const int verdict = veltro::testing::consult(socket, data, size); verdict != 0) {
    errno = verdict;
    return -1;
  }
  return next(socket, data, size, flags);
}

#else

bool send_hook_supported() {
  return false;
}

}  // namespace veltro::testing

#endif
