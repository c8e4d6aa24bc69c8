// The asynchronous runtime of the desktop program: one multi-threaded io_context with one worker
// thread per core. The process-wide instance is created on first use and stopped and joined when
// the process ends; tests make their own instances.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace veltro::desktop {

class Runtime {
 public:
  // `threads` 0 means one per core (at least one).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

  // Stops the io_context and joins every worker. Handlers that have not run are destroyed with
  // the io_context. Safe to call more than once; must not be called from a worker thread.
  void shutdown();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, created on first use.
Runtime& runtime();

}  // namespace veltro::desktop
