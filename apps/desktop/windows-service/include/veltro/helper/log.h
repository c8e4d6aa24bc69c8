// A small structured log for the helper: events with a level, a target, a message and named
// fields, handed to one process-wide sink. The program installs a sink that filters and prints;
// tests install one that records. Without a sink every event is dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltro::helper::log {

enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level);

// Log targets of the helper.
inline constexpr std::string_view kTargetEntry = "veltro_helper_svc";
inline constexpr std::string_view kTargetPipe = "veltro_helper_svc::pipe";
inline constexpr std::string_view kTargetService = "veltro_helper_svc::service";
inline constexpr std::string_view kTargetDispatch = "veltro_helper_svc::dispatch";
inline constexpr std::string_view kTargetWinnet = "veltro_helper_svc::winnet";

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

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

// Hands the event to the sink when it is enabled.
void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

}  // namespace veltro::helper::log
