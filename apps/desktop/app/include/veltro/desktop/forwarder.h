// The status forwarder: pushes the whole status record to the page once at its start and then
// after every change it observes. It writes no log records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "veltro/base/result.h"
#include "veltro/desktop/app_state.h"
#include "veltro/desktop/status_channel.h"

namespace veltro::desktop {

inline constexpr std::string_view kStatusEvent = "vpn://status";

// Where events go: the window layer emits them to every listener of the application.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the event's payload as JSON text.
  virtual Result<void> emit(std::string_view event, const std::string& payload_json) = 0;
};

// Emits "vpn://status" with the current record, then waits for changes and emits after each one.
// A failed first emission is ignored; a failed later one ends the task, as does a closed channel.
asio::awaitable<void> status_forwarder(std::shared_ptr<EventSink> app, StatusReceiver receiver);

// Subscribes a reader and starts the forwarder on `executor`, detached (what the setup hook does).
void start_status_forwarder(const AppState& state, std::shared_ptr<EventSink> app,
                            asio::any_io_executor executor);

// An event sink that records what it is given; it can be told to fail. Thread-safe.
class RecordingSink : public EventSink {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
  };

  Result<void> emit(std::string_view event, const std::string& payload_json) override;

  // Emissions with this index (0-based, counting every call) and later fail.
  void fail_from(std::size_t index);
  // Calls to emit(), the failed ones included.
  std::size_t calls() const;
  // The emissions that succeeded.
  std::vector<Emitted> events() const;
  // Blocks until `done` holds for the recorded events or `limit` passes; true when it holds.
  bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                  std::chrono::milliseconds limit);
  // Blocks until emit() has been called `count` times or `limit` passes.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> events_;
  std::size_t calls_ = 0;
  std::optional<std::size_t> fail_from_;
};

}  // namespace veltro::desktop
