#include "veltro/desktop/commands.h"

#include <fmt/format.h>

#include "veltro/json/from_value.h"
#include "veltro/json/writer.h"

namespace veltro::desktop {

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string raw_body_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the call carried raw bytes",
                     command, key);
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::string> manifest_json_from_json(const json::Value& value) {
  return json::string_from(value);
}

VpnStatus vpn_status(const AppState& state) {
  return status_snapshot(state);
}

VpnStatus vpn_set_toggles(const AppState& state, Toggles toggles) {
  replace_toggles(*state.status_tx, std::move(toggles));
  return status_snapshot(state);
}

VpnStatus vpn_select_profile(const AppState& state, VpnProfile profile) {
  select_profile(state, profile);
  return status_snapshot(state);
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace veltro::desktop
