// Deadlines for tests whose outcome is decided when a wait's deadline passes, by what the gateway
// sent before it: a reply that the client looks past and then fails with, or silence. A short
// deadline keeps such a test quick, but a loaded machine can be slower than any short one, and a
// reply that comes too late leaves only the plain time-out, or the failure of a stray datagram that
// came before it. So such a test tries again, with each
// deadline in turn, for as long as the machine was too slow to tell.
#pragma once

#include <chrono>
#include <vector>

namespace veltro::test_gateway {

// 250 ms, then four times as long each time, up to the first that reaches `last` (one that only a
// hang reaches).
inline std::vector<std::chrono::milliseconds> growing_deadlines(std::chrono::milliseconds last) {
  std::vector<std::chrono::milliseconds> deadlines{std::chrono::milliseconds(250)};
  while (deadlines.back() < last) deadlines.push_back(deadlines.back() * 4);
  return deadlines;
}

}  // namespace veltro::test_gateway
