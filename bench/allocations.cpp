#include "allocations.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace veltro::bench {
namespace {

thread_local std::uint64_t allocations = 0;

void* counted_allocate(std::size_t bytes) {
  ++allocations;
  // malloc(0) may return a null pointer; operator new must not.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::uint64_t thread_allocations() {
  return allocations;
}

}  // namespace veltro::bench

// The plain and array forms; the aligned forms keep the library's own pair.
void* operator new(std::size_t bytes) {
  return veltro::bench::counted_allocate(bytes);
}
void* operator new[](std::size_t bytes) {
  return veltro::bench::counted_allocate(bytes);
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
