// The log filter and line printer shared by the desktop program and the helper.
//
// Usage, once at start-up:
//
//   auto settings = veltro::logging::settings_from_env("veltro_desktop_lib=info,warn");
//   auto printer = std::make_shared<veltro::logging::Printer>(settings.filter, settings.colour);
//   if (printer->enabled(Level::info, "veltro_desktop_lib::vpn"))
//     printer->write(Level::info, "veltro_desktop_lib::vpn", "connected", {{"gateway", "..."}});
//
// A filter is a comma-separated list of directives, each naming a target, a level or both:
// "target=level" enables `level` and everything more severe for `target` and the module paths
// under it ("a" covers "a::b", never "ab"); a bare "level" is the default for every other target;
// a bare "target" enables everything for it. Levels are off, error, warn, info, debug and trace
// (any ASCII case) or the digits 0 to 5. The most specific target wins, whatever the order; with
// no matching directive and no bare level, an event is off.
//
// The variable VELTRO_LOG, when set and valid, replaces the program's default directives; the two
// are never combined. Colour is off when NO_COLOR is set to a non-empty text (no-color.org).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/result.h"

namespace veltro::logging {

// Event levels, most severe first.
enum class Level { error, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The most verbose level a directive lets through; `off` lets nothing through.
enum class LevelFilter { off, error, warn, info, debug, trace };

struct Directive {
  std::string target;  // empty: the default for targets no other directive matches
  LevelFilter level = LevelFilter::off;
  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // Fails with the first faulty directive quoted, e.g. "invalid level 'loud' in directive
  // 'a=loud'". An empty text or one of blanks and commas only is no filter and fails too.
  static Result<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

  // The directives, most specific target first; the bare level (if any) last.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The name of the filter variable read by `settings_from_env`.
inline constexpr const char* kFilterVariable = "VELTRO_LOG";

// The filter from the variable's value when it is present and parses, else the defaults (which
// must parse). Never combines the two.
Filter choose_filter(const std::optional<std::string>& variable, std::string_view defaults);

// Colour unless NO_COLOR holds a non-empty text.
bool colour_from_no_color(const std::optional<std::string>& no_color);

struct Settings {
  Filter filter;
  bool colour = true;
};

// Reads VELTRO_LOG and NO_COLOR.
Settings settings_from_env(std::string_view default_directives);

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// Writes events that pass the filter, one line each:
//   2026-12-14T10:54:10.123456Z  INFO veltro_helper_svc::pipe: client connected peer=C:\...
// with the level coloured when `colour` is set. Safe to call from several threads.
class Printer {
 public:
  // `out` must outlive the printer; standard output by default.
  Printer(Filter filter, bool colour, std::FILE* out = stdout);
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Prints the event if it passes the filter.
  void write(Level level, std::string_view target, std::string_view message,
             const std::vector<Field>& fields = {});

 private:
  struct Writer;
  Filter filter_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace veltro::logging
