#include "veltro/helper/log.h"

#include <mutex>

namespace veltro::helper::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

std::shared_ptr<Sink> current() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(sink_slot(), sink);
  return sink;
}

bool enabled(Level level, std::string_view target) {
  auto sink = current();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  auto sink = current();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace veltro::helper::log
