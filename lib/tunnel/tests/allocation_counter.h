// Counts the calls of the global operator new that one thread makes while a counter is alive, for
// tests that pin down how often a hot path allocates. The replacement operators live in
// allocation_counter.cpp and forward to malloc and free; other threads are not counted.
#pragma once

#include <array>
#include <cstddef>

namespace veltro::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const { return count_; }
  // The requested size of allocation i (0-based), for the first kSizes allocations.
  std::size_t size(std::size_t i) const { return i < sizes_.size() ? sizes_[i] : 0; }

  // Called by the replacement operator new; must not allocate.
  void record(std::size_t bytes) {
    if (count_ < sizes_.size()) sizes_[count_] = bytes;
    ++count_;
  }

  static constexpr std::size_t kSizes = 8;

 private:
  AllocationCounter* outer_;
  std::size_t count_ = 0;
  std::array<std::size_t, kSizes> sizes_{};
};

}  // namespace veltro::testing
