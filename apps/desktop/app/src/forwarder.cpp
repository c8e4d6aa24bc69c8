#include "veltro/desktop/forwarder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace veltro::desktop {

asio::awaitable<void> status_forwarder(std::shared_ptr<EventSink> app, StatusReceiver receiver) {
  // The first emission's outcome does not matter.
  (void)app->emit(kStatusEvent, status_to_json(receiver.current()));
  // (GCC 12 miscompiles a co_await inside a loop or if condition: results are awaited into
  // variables first, here and elsewhere.)
  for (;;) {
    const bool changed = co_await receiver.changed();
    if (!changed) break;
    if (!app->emit(kStatusEvent, status_to_json(receiver.current()))) break;
  }
  // The reader and the application handle are released with the frame.
}

void start_status_forwarder(const AppState& state, std::shared_ptr<EventSink> app,
                            asio::any_io_executor executor) {
  asio::co_spawn(std::move(executor),
                 status_forwarder(std::move(app), state.status_tx->subscribe()), asio::detached);
}

Result<void> RecordingSink::emit(std::string_view event, const std::string& payload_json) {
  {
    std::lock_guard lock(mutex_);
    const std::size_t index = calls_++;
    if (fail_from_ && index >= *fail_from_) {
      changed_.notify_all();
      return fail("emit failed: the window is gone");
    }
    events_.push_back({std::string(event), payload_json});
  }
  changed_.notify_all();
  return {};
}

void RecordingSink::fail_from(std::size_t index) {
  std::lock_guard lock(mutex_);
  fail_from_ = index;
}

std::size_t RecordingSink::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordingSink::Emitted> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingSink::wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

bool RecordingSink::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_ >= count; });
}

}  // namespace veltro::desktop
