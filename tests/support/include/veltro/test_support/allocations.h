// Counts the calls of the global operator new, per thread, for tests and benchmarks that pin down
// how often a hot path allocates, and fails one chosen allocation for tests that show what a
// failed allocation leaves behind. Linking veltro_allocation_count replaces the plain, array and
// nothrow forms of operator new and delete for the whole program (they forward to malloc and free);
// the count is one thread-local increment per allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltro::testing {

// Allocations the calling thread has made so far.
std::uint64_t thread_allocations();

// The size asked for by the calling thread's latest allocation.
std::size_t last_allocation_size();

// Makes the calling thread's allocation `n` allocations from now (0: its next one) throw
// std::bad_alloc, once. Other threads allocate as usual.
void fail_allocation_after(std::uint64_t n);

// Ends what fail_allocation_after armed on the calling thread: true when the failure was thrown,
// false when that many allocations did not happen (it is then disarmed).
bool end_allocation_failure();

}  // namespace veltro::testing
