#include "veltro/desktop/runtime.h"

#include <algorithm>

namespace veltro::desktop {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                             : threads)) {
  const std::size_t count =
      threads == 0 ? std::max<std::size_t>(1, std::thread::hardware_concurrency()) : threads;
  work_.emplace(context_.get_executor());
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

}  // namespace veltro::desktop
