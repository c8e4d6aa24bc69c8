// Systems without the Windows service control manager: the service subcommands fail as they do
// on Windows for a program that the manager did not start or that cannot reach it.
#include "veltro/base/os_error.h"
#include "veltro/helper/service.h"

namespace veltro::helper {
namespace {

// The Windows code for "could not connect to the service controller" and its message, so the
// text reads the same on every system.
constexpr int kNoServiceController = 1063;

Error no_service_manager() {
  return Error(detail::os_error_text_from_message(
                   "The service process could not connect to the service controller.",
                   kNoServiceController))
      .context("service control call failed");
}

}  // namespace

Result<void> run_service_dispatcher() {
  return std::unexpected(
      no_service_manager().context("SCM dispatcher start (run this via the SCM, not directly)"));
}

Result<void> install_service() {
  return std::unexpected(no_service_manager().context("open SCM (run elevated)"));
}

Result<void> uninstall_service() {
  return std::unexpected(no_service_manager().context("open SCM (run elevated)"));
}

}  // namespace veltro::helper
