#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace veltro::testing {
namespace {

thread_local AllocationCounter* live_counter = nullptr;

void* counted_allocate(std::size_t bytes) {
  if (live_counter != nullptr) live_counter->record(bytes);
  // malloc(0) may return a null pointer; operator new must not.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

AllocationCounter::AllocationCounter() : outer_(live_counter) {
  live_counter = this;
}

AllocationCounter::~AllocationCounter() {
  live_counter = outer_;
}

}  // namespace veltro::testing

// The plain and array forms; the aligned forms keep the library's own pair.
void* operator new(std::size_t bytes) {
  return veltro::testing::counted_allocate(bytes);
}
void* operator new[](std::size_t bytes) {
  return veltro::testing::counted_allocate(bytes);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
