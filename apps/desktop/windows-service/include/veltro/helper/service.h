// The helper as a Windows service: the dispatcher hand-over for "run-service", and the install
// and uninstall subcommands.
#pragma once

#include <string_view>

#include "veltro/base/result.h"

namespace veltro::helper {

inline constexpr std::string_view kServiceName = "VeltroHelper";
inline constexpr std::string_view kServiceDisplayName = "Veltro VPN Helper";
inline constexpr std::string_view kServiceDescription =
    "Veltro post-quantum VPN privileged helper. Owns the WinTUN adapter, routing, kill switch and "
    "DNS. Started on demand by the Veltro app only when you opt in to a system tunnel.";

// Hands the service entry to the service control dispatcher and returns when the service has
// stopped. Fails when the process was not started by the service control manager.
Result<void> run_service_dispatcher();

// Creates the service (on demand, LocalSystem) for the running executable; does not start it.
Result<void> install_service();

// Stops the service when it runs (2 seconds' grace) and deletes it.
Result<void> uninstall_service();

}  // namespace veltro::helper
