// The messages between the injected bridge and the framework, as plain data: what the page
// sends for one call, and the envelope the framework answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltro/base/result.h"
#include "veltro/json/value.h"

namespace veltro::webview {

// One call as the bridge posts it, a JSON text:
//   {"token": "<this run's bridge token>", "cmd": "vpn_status", "args": {...}}
// "args" may be absent (an empty object then). Other keys are ignored.
struct PageCall {
  std::string token;
  std::string command;
  json::Value args;
};

// Fails with a short text naming what is wrong ("call is not a JSON object", "call has no
// command", ...); such a message is refused without reaching any handler.
Result<PageCall> parse_page_call(std::string_view text);

// The text the bridge receives back: {"ok":true,"value":<json>} or {"ok":false,"error":<json>}.
// The bridge resolves or rejects with the parsed value.
std::string reply_envelope(bool ok, std::string_view json);

// "plugin:event|listen" -> {"plugin", "event", "listen"}; a call that is no framework command
// gives nothing.
struct PluginCommand {
  std::string_view module;
  std::string_view name;
};
std::optional<PluginCommand> split_plugin_command(std::string_view command);

}  // namespace veltro::webview
