// The desktop program's log: one process-wide destination (standard output), installed once at
// start-up; every part of the program, and the update road, writes its events through it.
#pragma once

#include <string_view>
#include <vector>

#include "veltro/logging/filter.h"

namespace veltro::desktop {

// The program's own log targets live under this one.
inline constexpr std::string_view kLogTarget = "veltro_desktop_lib";

// Installs the process-wide log destination (standard output). False when one is installed
// already; the first stays.
bool install_logging(const logging::Settings& settings);
// Writes an event to the installed destination; nothing when none is installed.
void log_event(logging::Level level, std::string_view target, std::string_view message,
               const std::vector<logging::Field>& fields = {});

}  // namespace veltro::desktop
