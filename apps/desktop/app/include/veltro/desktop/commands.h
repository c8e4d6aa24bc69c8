// The JSON side of the page's commands: the bodies of the inline VPN commands, and the results and
// errors in the form the page gets (how an argument is taken: arguments.h).
#pragma once

#include <string>
#include <string_view>

#include "veltro/desktop/app_state.h"
#include "veltro/desktop/arguments.h"
#include "veltro/desktop/model.h"
#include "veltro/desktop/update_seam.h"

namespace veltro::desktop {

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
