/*
 * Holds one process-wide log sink behind a mutex; callers copy the pointer under the lock, then
 * filter and write outside it, so a sink replaced through set_sink stays alive for any emit
 * already using it. install_printer sets a printing sink only when none is installed.
 */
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

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  // The swap hands the previous sink, possibly null, back to the caller.
  std::swap(sink_slot(), sink);
  return sink;
}

namespace {

class PrintingSink final : public Sink {
 public:
  explicit PrintingSink(logging::Settings settings)
      : printer_(std::move(settings.filter), settings.colour) {}
  bool enabled(Level level, std::string_view target) const override {
    return printer_.enabled(level, target);
  }
  void write(const Event& event) override {
    printer_.write(event.level, event.target, event.message, event.fields);
  }

 private:
  logging::Printer printer_;
};

}  // namespace

void install_printer(logging::Settings settings) {
  std::lock_guard lock(sink_mutex());
  if (sink_slot()) return;
  sink_slot() = std::make_shared<PrintingSink>(std::move(settings));
}

bool enabled(Level level, std::string_view target) {
  auto sink = current();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  auto sink = current();
  // Filtered again here, so callers that skip enabled() still get level and target filtering.
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace veltro::helper::log
