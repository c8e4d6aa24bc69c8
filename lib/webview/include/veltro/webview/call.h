// The messages between the injected bridge and the framework, as plain data: what the page
// sends for one call, and the envelope the framework answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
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

// The largest call the framework reads, in bytes of its JSON text. A larger one is refused with
// page_call_too_large_message() before any parsing: parsing a page's 128 MB argument would hold
// the window's thread for seconds. The largest legitimate argument, a signed release manifest,
// is a few tens of kilobytes.
inline constexpr std::size_t kMaxPageCallBytes = 4 * 1024 * 1024;
// "call is larger than 4194304 bytes"
std::string page_call_too_large_message();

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

// "command {} failed: {}", the second part the exception's what() ("unknown exception" for one
// that is no std::exception): how a command that threw is answered, instead of the exception
// ending the process.
std::string command_failed_message(std::string_view command, std::exception_ptr failure);

}  // namespace veltro::webview
