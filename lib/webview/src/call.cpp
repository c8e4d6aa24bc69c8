/*
 * Parses the page's call text into a command, token and argument value, and builds the reply
 * envelope that the bridge script parses. It also splits "plugin:module|name" commands and formats
 * the failure texts. parse_page_call runs first on each call, and reply_envelope wraps whatever
 * JSON the command produced.
 */
#include "veltro/webview/call.h"

#include <fmt/format.h>

#include "veltro/json/cursor.h"
#include "veltro/json/writer.h"

namespace veltro::webview {

Result<PageCall> parse_page_call(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return fail("call is not JSON");
  if (!parsed->is_object()) return fail("call is not a JSON object");
  PageCall call;
  // Args start as an empty object, so a call without "args" still gives the command an object for
  // key lookups. A present "args" of any JSON kind replaces it.
  call.args = json::Value::object({});
  bool has_command = false;
  // A repeated key counts with its last value, as in the program's own argument reading.
  for (auto& [key, value] : parsed->as_object()) {
    if (key == "cmd") {
      if (!value.is_string()) return fail("call command is not a string");
      call.command = std::move(value.as_string());
      has_command = true;
    } else if (key == "token") {
      if (!value.is_string()) return fail("call token is not a string");
      call.token = std::move(value.as_string());
    } else if (key == "args") {
      call.args = std::move(value);
    }
  }
  // An empty command is refused like a missing one. A missing token is not refused here; it stays
  // empty.
  if (!has_command || call.command.empty()) return fail("call has no command");
  return call;
}

std::string reply_envelope(bool ok, std::string_view json) {
  json::Writer w;
  // The json text goes in raw, so it must already be valid JSON: ok=false with "\"denied\"" gives
  // {"ok":false,"error":"denied"}.
  w.begin_object().key("ok").boolean(ok).key(ok ? "value" : "error").raw(json).end_object();
  return w.take();
}

std::optional<PluginCommand> split_plugin_command(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return std::nullopt;
  const auto rest = command.substr(prefix.size());
  const auto bar = rest.find('|');
  // Both parts must be non-empty: "plugin:event|listen" gives event and listen, while "plugin:|x",
  // "plugin:x|" and "plugin:x" give nothing. Only the first bar splits, so "a|b|c" gives module a
  // and name b|c.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string page_call_too_large_message() {
  return fmt::format("call is larger than {} bytes", kMaxPageCallBytes);
}

std::string command_failed_message(std::string_view command, std::exception_ptr failure) {
  std::string reason = "unknown exception";
  try {
    // A null exception_ptr skips the rethrow, and the bare catch takes any non-std exception; both
    // keep "unknown exception".
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  return fmt::format("command {} failed: {}", command, reason);
}

}  // namespace veltro::webview
