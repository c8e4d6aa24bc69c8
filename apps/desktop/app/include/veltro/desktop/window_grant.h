// The framework commands ("plugin:…") that the window "main" may call: 107 keys, each granted to
// local pages of that window only, the four event commands twice (once from the core default
// set, once from the event module's own). The program's own commands are not in it: the
// framework hands them to the dispatcher without a grant.
#pragma once

#include <string_view>

#include "veltro/webview/grant.h"

namespace veltro::desktop {

inline constexpr std::string_view kMainWindow = "main";

// The app module's read of the window layer's own version (the framework's "version" is the
// program's).
inline constexpr std::string_view kFrameworkVersionCommand = "webview_version";

// The resolved grant, keys in order: module names, then command names, alphabetically.
webview::ResolvedGrant window_grant();

}  // namespace veltro::desktop
