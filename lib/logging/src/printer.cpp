// The line writer: spdlog's colour sink and pattern formatter. spdlog is used header-only, so the
// native and the MinGW build take the same code from Debian's headers.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "veltro/logging/filter.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace veltro::logging {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
    case Level::trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Our level names, upper case and right-aligned to five columns (" INFO", "ERROR"); spdlog's own
// are lower case ("warning", "critical") and fixed when the library is compiled.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::err:
      case spdlog::level::critical:
        name = "ERROR";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

}  // namespace

struct Printer::Writer {
  spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex> sink;
  Writer(std::FILE* out, bool colour)
      : sink(out, colour ? spdlog::color_mode::always : spdlog::color_mode::never) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                 std::string("\n"));
    // UTC time stamp, the coloured level, then the text that `write` assembles.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink.set_formatter(std::move(formatter));
#ifdef _WIN32
    // A Windows console shows escape sequences as text unless asked to interpret them.
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD mode = 0;
    if (colour && console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
      SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
#endif
  }
};

Printer::Printer(Filter filter, bool colour, std::FILE* out)
    : filter_(std::move(filter)), writer_(std::make_unique<Writer>(out, colour)) {}

Printer::~Printer() = default;

void Printer::write(Level level, std::string_view target, std::string_view message,
                    const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  std::string text;
  text.reserve(target.size() + message.size() + 2 + 16 * fields.size());
  text.append(target).append(": ").append(message);
  for (const auto& field : fields) {
    text.append(" ").append(field.name).append("=").append(field.value);
  }
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  writer_->sink.log(msg);
}

}  // namespace veltro::logging
