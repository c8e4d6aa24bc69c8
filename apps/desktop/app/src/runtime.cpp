#include "veltro/desktop/runtime.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace veltro::desktop {

namespace {

std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::mutex g_process_mutex;
// Never destroyed, not even by the static destructors at the program's end: a detached helper
// thread (an update download, say) may still post to its executor then, which a destroyed
// io_context would not survive. shutdown_process_runtime() stops and joins its workers.
Runtime* g_process_runtime = nullptr;

}  // namespace

Runtime::Runtime(std::size_t threads) : context_(static_cast<int>(worker_count(threads))) {
  const std::size_t count = worker_count(threads);
  work_.emplace(context_.get_executor());
  threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
}

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t threads) {
  try {
    return std::make_unique<Runtime>(threads);
  } catch (const std::exception& e) {
    return fail("unable to start the asynchronous runtime: {}", e.what());
  }
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Result<Runtime*> process_runtime() {
  std::lock_guard lock(g_process_mutex);
  if (g_process_runtime == nullptr) {
    auto started = Runtime::start();
    if (!started) return std::unexpected(std::move(started.error()));
    g_process_runtime = started->release();
  }
  return g_process_runtime;
}

bool process_runtime_started() {
  std::lock_guard lock(g_process_mutex);
  return g_process_runtime != nullptr;
}

void shutdown_process_runtime() {
  Runtime* started = nullptr;
  {
    std::lock_guard lock(g_process_mutex);
    started = g_process_runtime;
  }
  // The object itself stays (see g_process_runtime).
  if (started != nullptr) started->shutdown();
}

}  // namespace veltro::desktop
