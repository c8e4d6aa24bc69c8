#include "veltro/desktop/runtime.h"

#include <algorithm>

namespace veltro::desktop {

namespace {
std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t threads) : context_(static_cast<int>(worker_count(threads))) {
  const std::size_t count = worker_count(threads);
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
