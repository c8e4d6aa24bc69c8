// The status forwarder: pushes the whole status record to the page once at its start and then
// after every change it observes. It writes no log records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace veltro::desktop
