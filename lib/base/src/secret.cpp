#include "veltro/base/secret.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace veltro {

void secure_zero(void* p, std::size_t n) noexcept {
  if (n == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(p, n);
#else
  std::memset(p, 0, n);
  // Keeps the stores: the compiler must assume the asm reads the memory.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

}  // namespace veltro
