/*
 * Synchronous commands over the shared AppState: each applies its change, if any, and answers with
 * a status snapshot taken after it.
 */
#include "veltro/desktop/commands.h"

#include "veltro/json/writer.h"

namespace veltro::desktop {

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

// The text as a quoted JSON string, used as a reply body.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace veltro::desktop
