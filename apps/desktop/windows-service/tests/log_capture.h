// Records the helper's log events for the duration of a test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltro/helper/log.h"

namespace veltro::helper::testing {

// Swaps in a sink that keeps every logged event for as long as the object lives. The destructor
// puts back whatever sink was installed at construction, so nested captures must end in reverse
// order. Writes and reads share one mutex, and readers get copies.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = log::set_sink(sink_); }
  ~LogCapture() { log::set_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Event> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  // "LEVEL target: message" for each event.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Formats from a copy taken under the lock, so the mutex is not held while strings are built.
    for (const auto& e : events()) {
      out.push_back(std::string(log::level_name(e.level)) + " " + e.target + ": " + e.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

 private:
  struct Sink : log::Sink {
    mutable std::mutex mutex;
    std::vector<log::Event> events;
    // Accepts every level and target, so no event is filtered out before write.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& e) override {
      std::lock_guard lock(mutex);
      events.push_back(e);
    }
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace veltro::helper::testing
