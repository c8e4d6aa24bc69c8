// An event sink for the tests: records what it is given and can be told to fail. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/desktop/forwarder.h"

namespace veltro::desktop::testing {

class RecordingSink : public EventSink {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
  };

  Result<void> emit(std::string_view event, const std::string& payload_json) override {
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

  // Emissions with this index (0-based, counting every call) and later fail.
  void fail_from(std::size_t index) {
    std::lock_guard lock(mutex_);
    fail_from_ = index;
  }
  // Calls to emit(), the failed ones included.
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The emissions that succeeded.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Blocks until `done` holds for the recorded events or `limit` passes; true when it holds.
  bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // Blocks until emit() has been called `count` times or `limit` passes.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> events_;
  std::size_t calls_ = 0;
  std::optional<std::size_t> fail_from_;
};

}  // namespace veltro::desktop::testing
