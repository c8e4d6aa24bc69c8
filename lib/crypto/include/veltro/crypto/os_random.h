// The operating system's random source: getrandom on Linux, ProcessPrng on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace veltro {

// Fills `out` completely or answers false; a partial fill is never reported as success.
bool os_random_fill(std::span<std::uint8_t> out);

// Tests replace the source to exercise failures and count requests; pass an empty function to
// restore the real one. Not for use while other threads draw randomness.
using OsRandomSource = std::function<bool(std::span<std::uint8_t>)>;
void set_os_random_source_for_testing(OsRandomSource source);

}  // namespace veltro
