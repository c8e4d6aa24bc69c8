// The JSON side of the page's commands: how an argument is taken from a call's arguments object,
// the bodies of the inline VPN commands, and the results and errors in the form the page gets.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "veltro/base/bytes.h"
#include "veltro/base/result.h"
#include "veltro/desktop/app_state.h"
#include "veltro/desktop/model.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/json/value.h"

namespace veltro::desktop {

// The body of a call as the framework hands it over: parsed JSON (normally the arguments object)
// or raw bytes.
using CallBody = std::variant<json::Value, Bytes>;

// "command {} missing required key {}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {} expected a value for key {} but the call carried raw bytes"
std::string raw_body_message(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason);

// Looks `key` up in the call's arguments object and hands its value to `read` (one of the record
// readers). Every failure is the argument error text; nothing else happens on failure.
template <typename Reader>
auto take_argument(const CallBody& body, std::string_view command, std::string_view key,
                   Reader&& read) -> std::invoke_result_t<Reader, const json::Value&> {
  const auto* args = std::get_if<json::Value>(&body);
  if (args == nullptr) {
    return fail("{}", invalid_args_message(key, command, raw_body_message(command, key)));
  }
  // A key that the call's text repeats counts with its last value.
  const json::Value* value = nullptr;
  if (args->is_object()) {
    for (const auto& [name, member] : args->as_object()) {
      if (name == key) value = &member;
    }
  }
  if (value == nullptr) {
    return fail("{}", invalid_args_message(key, command, missing_key_message(command, key)));
  }
  auto read_value = std::forward<Reader>(read)(*value);
  if (!read_value) {
    return fail("{}", invalid_args_message(key, command, read_value.error().message()));
  }
  return read_value;
}

// "manifestJson": a JSON string, its text unchanged.
Result<std::string> manifest_json_from_json(const json::Value& value);

// ---- Inline VPN command bodies; each answers with a snapshot after its write. --------------

VpnStatus vpn_status(const AppState& state);
VpnStatus vpn_set_toggles(const AppState& state, Toggles toggles);
// The profile stays unchanged while a session is connecting or connected; the answer then shows
// the unchanged record.
VpnStatus vpn_select_profile(const AppState& state, VpnProfile profile);

// ---- Results and errors as JSON text. -------------------------------------------------------

// A text as a JSON string: the form of a text result and of every error the page receives.
std::string json_string(std::string_view text);

}  // namespace veltro::desktop
