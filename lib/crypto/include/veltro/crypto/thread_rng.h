// The per-thread random generator: ChaCha12 keyed from the operating system, 256 bytes (four
// blocks) per refill, rekeyed from the operating system after every 65,536 bytes it produced.
#pragma once

#include <cstdint>
#include <span>

namespace veltro {

// Fills `out` from the calling thread's generator; false when the operating system refused the
// key, in which case `out` holds nothing usable.
bool thread_rng_fill(std::span<std::uint8_t> out);

// How many times this thread's generator has been keyed from the operating system (tests).
std::uint64_t thread_rng_key_count();

}  // namespace veltro
