// getrandom(2): blocks only until the kernel pool is first seeded, then never fails for our sizes.
#include <sys/random.h>

#include <cerrno>

#include "veltro/crypto/os_random.h"

namespace veltro {

bool platform_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace veltro
