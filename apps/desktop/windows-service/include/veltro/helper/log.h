// A small structured log for the helper: events with a level, a target, a message and named
// fields, handed to one process-wide sink. The program installs a sink that filters and prints;
// tests install one that records. Without a sink every event is dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltro/logging/filter.h"

namespace veltro::helper::log {

using Level = logging::Level;
using logging::level_name;

// Log targets of the helper.
inline constexpr std::string_view kTargetEntry = "veltro_helper_svc";
inline constexpr std::string_view kTargetPipe = "veltro_helper_svc::pipe";
inline constexpr std::string_view kTargetService = "veltro_helper_svc::service";
inline constexpr std::string_view kTargetDispatch = "veltro_helper_svc::dispatch";
inline constexpr std::string_view kTargetWinnet = "veltro_helper_svc::winnet";

using Field = logging::Field;

struct Event {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink (nullptr drops every event) and returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// True when the installed sink wants events of this level and target.
bool enabled(Level level, std::string_view target);

// Installs the shared printer (filter, colour, standard output) as the sink, unless a sink is
// already installed: the first one stays, as a logging facility refuses a second global sink.
void install_printer(logging::Settings settings);

// Hands the event to the sink when it is enabled.
void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

}  // namespace veltro::helper::log
