// The update gate's operations as the backend calls them. The gate itself (signed manifest check
// and planner) is built elsewhere; until it is wired in, PlaceholderUpdateServices stands in and
// refuses everything: it can never allow an install.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace veltro::desktop {

// What the gate needs from the running application.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The application data folder, when the framework can determine it.
  virtual std::optional<std::string> app_data_dir() const = 0;
};

// The device as the planner sees it.
struct UpdateDeviceContext {
  std::string current_version;  // "0.1.0"
  std::string channel;          // "stable"
  std::string arch;             // "x86_64"
  std::string platform;         // "windows"
  std::string device_id;

  friend bool operator==(const UpdateDeviceContext&, const UpdateDeviceContext&) = default;
};

// The gate's decision, returned unchanged to the caller of "update_gate".
struct UpdateGateResult {
  bool signature_ok = false;
  std::string
      status;  // "rejected", "up_to_date", "unsupported", "deferred", "optional", "mandatory"
  std::optional<std::string> target;
  std::optional<std::string> artifact_url;
  std::optional<std::string> artifact_sha512;
  bool may_install = false;
  bool mandatory = false;
  std::string message;

  friend bool operator==(const UpdateGateResult&, const UpdateGateResult&) = default;
};

class UpdateServices {
 public:
  virtual ~UpdateServices() = default;

  virtual std::string updater_device_id(const UpdateHost& app) const = 0;
  virtual UpdateDeviceContext make_update_context(std::string device_id) const = 0;
  // Never fails: every fault is a decision with status "rejected".
  virtual UpdateGateResult evaluate_update_gate(std::string_view manifest_json,
                                                std::string_view release_key_hex,
                                                const UpdateDeviceContext& context) const = 0;
  // The "update_apply" body: a success text or a failure text, both for the page.
  virtual asio::awaitable<std::expected<std::string, std::string>> update_apply(
      std::shared_ptr<UpdateHost> app, std::string manifest_json) const = 0;
};

// Refuses every manifest ("rejected", nothing may be installed) and every apply ("refused: ...").
class PlaceholderUpdateServices final : public UpdateServices {
 public:
  static constexpr std::string_view kMessage = "update gate is not available in this build";

  std::string updater_device_id(const UpdateHost& app) const override;
  UpdateDeviceContext make_update_context(std::string device_id) const override;
  UpdateGateResult evaluate_update_gate(std::string_view manifest_json,
                                        std::string_view release_key_hex,
                                        const UpdateDeviceContext& context) const override;
  asio::awaitable<std::expected<std::string, std::string>> update_apply(
      std::shared_ptr<UpdateHost> app, std::string manifest_json) const override;
};

}  // namespace veltro::desktop
