// Which addresses the shell plugin hands to the system's default handler.
#pragma once

#include <string_view>

namespace veltro::webview {

// True for an absolute address whose scheme (compared without ASCII case) is http or https with
// a host, or mailto or tel with something after the colon. Everything else, file: and custom
// schemes included, is refused, and so is any address with a control character or a blank: the
// address goes to GIO's default handler as it is, never through a shell.
bool shell_may_open(std::string_view address);

// "not allowed to open url {}"
inline constexpr std::string_view kShellRefusedFormat = "not allowed to open url {}";

}  // namespace veltro::webview
