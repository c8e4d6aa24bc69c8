// The desktop program's entry and start-up: logging, the application state, the web-view
// application with its plugins, state, setup hook and command handler, the configuration built
// on an 8 MiB start-up thread, then the window's event loop on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/desktop/log.h"
#include "veltro/logging/filter.h"
#include "veltro/webview/app.h"

namespace veltro::desktop {

inline constexpr std::string_view kDefaultLogDirectives = "veltro_desktop_lib=info,warn";
// The window layer's warnings: another library's, so the default filter keeps warn and above.
inline constexpr std::string_view kWindowLogTarget = "veltro_webview";

inline constexpr int kExitStartupFailure = 101;
// How every start-up failure begins on standard error: the start-up thread, the configuration,
// the window, the setup hook and anything start-up throws. A user sees one kind of failure.
inline constexpr std::string_view kRunFailedPrefix =
    "error while running Veltro desktop application: ";
inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

// The filter (VELTRO_LOG when set, valid and parseable, else the defaults, never both) and the
// colour choice (off when NO_COLOR is non-empty), from the two variables' values.
logging::Settings desktop_log_settings(const std::optional<std::string>& filter_variable,
                                       const std::optional<std::string>& no_color);

// Runs `work` on a new thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack: {system error}" when the thread cannot start.
Result<void> run_on_startup_thread(const std::function<void()>& work);

// The framework plugins in the order they are initialised: shell, dialog, updater. The updater's
// check and download_and_install are the program's own (program_updater_commands): held to the
// same signed manifest as update_apply, which the framework's built-in ones know nothing of.
std::vector<webview::Plugin> program_plugins();

struct RunOptions {
  // WebDriver may drive the window (the program was started with --automation).
  bool automation = false;
};

// Start-up and the event loop. Returns the process exit code: 0 once the window has closed,
// 101 when start-up failed (kRunFailedPrefix and the reason on standard error; no failure, a
// thread that cannot be created included, escapes as an exception). The runtime, when it was
// started, is stopped and its workers joined before it returns.
int run(const RunOptions& options);

// The options of a command line: automation exactly when "--automation" is among the arguments
// (argv[0], the program, excluded). Without it the window layer removes the remote inspector
// variables from the environment, so no inspector can open.
RunOptions run_options(int argc, const char* const* argv);

// The process entry: run() with run_options().
int desktop_main(int argc, char** argv);

}  // namespace veltro::desktop
