// The asynchronous runtime of the desktop program: one multi-threaded io_context with one worker
// thread per core. The process-wide instance is created on first use and stopped and joined when
// the program ends; tests make their own instances.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "veltro/base/result.h"

namespace veltro::desktop {

class Runtime {
 public:
  // `threads` 0 means one per core (at least one). Throws std::system_error when a worker cannot
  // be started, after stopping and joining the workers started before it: a joinable thread
  // destroyed while the exception unwinds would end the process in std::terminate.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The same, with a worker that cannot be started as a value:
  // "unable to start the asynchronous runtime: {system error}".
  static Result<std::unique_ptr<Runtime>> start(std::size_t threads = 0);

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

// The process-wide runtime, created on the first call from any thread. When its workers cannot
// be started the call fails (Runtime::start's text) and the next call tries again.
Result<Runtime*> process_runtime();
// Whether process_runtime() has created the runtime (stopped or not).
bool process_runtime_started();
// Stops and joins the process-wide runtime when it exists; never creates one, so an ending
// program whose runtime never started starts no threads on its way out.
void shutdown_process_runtime();

}  // namespace veltro::desktop
