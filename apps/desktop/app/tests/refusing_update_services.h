// A stand-in for the update gate in the dispatcher's tests: it refuses every manifest
// ("rejected", nothing may be installed) and every apply or updater plugin command
// ("refused: ..."), so a test that reaches it by mistake can never install anything.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "veltro/desktop/update_seam.h"
#include "veltro/update/device.h"

namespace veltro::desktop::testing {

class RefusingUpdateServices final : public UpdateServices {
 public:
  static constexpr std::string_view kMessage = "update gate is not available in this build";

  std::string updater_device_id(const UpdateHost&) const override { return "veltro-desktop"; }
  UpdateDeviceContext make_update_context(std::string device_id) const override {
    return veltro::make_update_context(std::move(device_id));
  }
  UpdateGateResult evaluate_update_gate(std::string_view, std::string_view,
                                        const UpdateDeviceContext&) const override {
    UpdateGateResult result;
    result.status = "rejected";
    result.message = std::string(kMessage);
    return result;
  }
  asio::awaitable<std::expected<std::string, std::string>> update_apply(
      std::shared_ptr<UpdateHost>, std::string) const override {
    co_return std::unexpected(fmt::format("refused: {}", kMessage));
  }
  void updater_plugin_command(std::string_view, std::shared_ptr<UpdateHost>,
                              PluginAnswer answer) const override {
    answer(std::unexpected(fmt::format("refused: {}", kMessage)));
  }
};

}  // namespace veltro::desktop::testing
