// Creates one adapter through the platform factory and prints "ok" or the error: the loader test
// runs it from folders with and without a wintun.dll beside it.
#include <cstdio>

#include "veltro/helper/adapter.h"

int main() {
  auto adapter =
      veltro::helper::platform_adapter_factory()->create({"veltro0", 0x0A080002u, 24, 1400});
  std::printf("%s\n", adapter ? "ok" : adapter.error().chain().c_str());
  return adapter ? 0 : 1;
}
