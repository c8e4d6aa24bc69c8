#include "veltro/test_support/allocations.h"

#include <cstdlib>
#include <new>

namespace veltro::testing {
namespace {

// Plain values, so that counting never allocates (emulated thread-local storage allocates with
// malloc, not operator new).
thread_local std::uint64_t allocations = 0;
thread_local std::size_t last_size = 0;
// The allocation count at which the armed failure is thrown; armed only while `failing`.
thread_local bool failing = false;
thread_local std::uint64_t fail_at = 0;
thread_local bool failed = false;

void* counted_allocate(std::size_t bytes) {
  ++allocations;
  last_size = bytes;
  if (failing && allocations == fail_at) {
    failing = false;
    failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return a null pointer; operator new must not.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::uint64_t thread_allocations() {
  return allocations;
}

std::size_t last_allocation_size() {
  return last_size;
}

void fail_allocation_after(std::uint64_t n) {
  failing = true;
  failed = false;
  fail_at = allocations + n + 1;
}

bool end_allocation_failure() {
  failing = false;
  return failed;
}

}  // namespace veltro::testing

// The plain, array and nothrow forms, which all free with the same deletes (std::stable_sort's
// buffer, say, comes from the nothrow form and goes back to the plain delete); the aligned forms
// keep the library's own pair.
void* operator new(std::size_t bytes) {
  return veltro::testing::counted_allocate(bytes);
}
void* operator new[](std::size_t bytes) {
  return veltro::testing::counted_allocate(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return veltro::testing::counted_allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return veltro::testing::counted_allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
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
