// How many times the calling thread has called the global operator new, for benchmarks that show
// the allocations of a hot path next to its time. The replacement operators are in allocations.cpp.
#pragma once

#include <cstdint>

namespace veltro::bench {

std::uint64_t thread_allocations();

}  // namespace veltro::bench
