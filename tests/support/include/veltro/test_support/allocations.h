// Counts the calls of the global operator new, per thread, for tests and benchmarks that pin down
// how often a hot path allocates. Linking veltro_allocation_count replaces the plain and array
// forms of operator new and delete for the whole program (they forward to malloc and free); the
// count is one thread-local increment per allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltro::testing {

// Allocations the calling thread has made so far.
std::uint64_t thread_allocations();

// The size asked for by the calling thread's latest allocation.
std::size_t last_allocation_size();

}  // namespace veltro::testing
