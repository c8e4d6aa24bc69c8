// Per-thread state (the thread generator, the cached HKDF) must survive threads that come and go:
// a worker of the runtime's pool draws randomness and derives keys, then ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "veltro/crypto/kdf.h"
#include "veltro/crypto/primitives.h"

namespace veltro {
namespace {

TEST(PerThreadState, ThreadsThatDrawAndDeriveEndCleanly) {
  std::vector<Key32> results;
  for (int i = 0; i < 16; ++i) {
    Key32 derived;
    bool drew = false;
    std::thread([&] {
      drew = random_seed32().has_value();
      derived = kdf_ratchet(Key32{});
    }).join();
    // Heap traffic between threads, so that memory freed too early at thread exit is reused.
    std::vector<std::vector<std::uint8_t>> churn(64, std::vector<std::uint8_t>(4096, 0x5A));
    ASSERT_TRUE(drew);
    results.push_back(derived);
  }
  for (const Key32& k : results) EXPECT_EQ(k, results.front());
  EXPECT_TRUE(random_seed32().has_value());  // and the main thread's state is untouched
}

}  // namespace
}  // namespace veltro
