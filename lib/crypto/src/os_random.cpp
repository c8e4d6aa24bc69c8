// The test hook in front of the platform's random source.
#include <mutex>

#include "veltro/crypto/os_random.h"

namespace veltro {

bool platform_random_fill(std::span<std::uint8_t> out);  // os_random_<platform>.cpp

namespace {
std::mutex g_hook_mutex;
OsRandomSource g_hook;  // empty: the platform source
}  // namespace

bool os_random_fill(std::span<std::uint8_t> out) {
  {
    std::lock_guard lock(g_hook_mutex);
    if (g_hook) return g_hook(out);
  }
  return platform_random_fill(out);
}

void set_os_random_source_for_testing(OsRandomSource source) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(source);
}

}  // namespace veltro
