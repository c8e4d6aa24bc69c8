#include "veltro/desktop/update_seam.h"

#include <cstdlib>

#include <fmt/format.h>

#include "veltro/update/device.h"

namespace veltro::desktop {

std::expected<std::string, std::string> UpdateHost::updater_settings() const {
  return std::unexpected(std::string("the application has no updater plugin"));
}

void UpdateHost::end_after_install() const {
  std::exit(0);
}

std::string PlaceholderUpdateServices::updater_device_id(const UpdateHost&) const {
  return "veltro-desktop";
}

UpdateDeviceContext PlaceholderUpdateServices::make_update_context(std::string device_id) const {
  return veltro::make_update_context(std::move(device_id));
}

UpdateGateResult PlaceholderUpdateServices::evaluate_update_gate(std::string_view, std::string_view,
                                                                 const UpdateDeviceContext&) const {
  UpdateGateResult result;
  result.status = "rejected";
  result.message = std::string(kMessage);
  return result;
}

asio::awaitable<std::expected<std::string, std::string>> PlaceholderUpdateServices::update_apply(
    std::shared_ptr<UpdateHost>, std::string) const {
  co_return std::unexpected(fmt::format("refused: {}", kMessage));
}

}  // namespace veltro::desktop
