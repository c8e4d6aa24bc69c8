// The update seam bound to the real gate (lib/update) and the framework's updater (lib/updater).
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "veltro/desktop/async_sync.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/update/apply.h"
#include "veltro/update/device.h"
#include "veltro/update/version.h"

namespace veltro::desktop {
namespace {

// The framework's updater as the apply road drives it: check() remembers the release it found so
// that download_and_install() fetches exactly that one.
class FrameworkUpdater final : public ReleaseUpdater {
 public:
  FrameworkUpdater(updater::Updater updater, std::shared_ptr<std::atomic<bool>> installed)
      : updater_(std::move(updater)), installed_(std::move(installed)) {}

  std::expected<std::optional<std::string>, std::string> check() override {
    auto found = updater_.check();
    if (!found) return std::unexpected(found.error().chain());
    found_ = std::move(*found);
    if (!found_) return std::optional<std::string>();
    return std::optional<std::string>(found_->version);
  }

  std::expected<void, std::string> download_and_install(const Approve& approve) override {
    if (!found_) return std::unexpected(std::string("no release was found to install"));
    // Progress reaches neither the page nor the log.
    const auto ignore_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
    const auto ignore_finished = [] {};
    const auto approve_package = [&](const updater::DownloadedPackage& p) -> Result<void> {
      if (auto ok = approve(p.sha512_hex); !ok) return fail("{}", ok.error());
      return {};
    };
    auto done =
        updater_.download_and_install(*found_, ignore_chunk, ignore_finished, approve_package);
    if (!done) return std::unexpected(done.error().chain());
    installed_->store(true);
    return {};
  }

 private:
  updater::Updater updater_;
  std::optional<updater::AvailableRelease> found_;
  std::shared_ptr<std::atomic<bool>> installed_;
};

class RealUpdateServices final : public UpdateServices {
 public:
  RealUpdateServices(std::string key, updater::UpdaterOptions options)
      : key_(std::move(key)), options_(std::move(options)) {}

  std::string updater_device_id(const UpdateHost& app) const override {
    return veltro::updater_device_id(
        DeviceIdSources{[&app] { return app.app_data_dir(); }, &read_environment});
  }

  UpdateDeviceContext make_update_context(std::string device_id) const override {
    return veltro::make_update_context(std::move(device_id));
  }

  UpdateGateResult evaluate_update_gate(std::string_view manifest_json,
                                        std::string_view release_key_hex,
                                        const UpdateDeviceContext& context) const override {
    return veltro::evaluate_update_gate(manifest_json, release_key_hex, context);
  }

  asio::awaitable<std::expected<std::string, std::string>> update_apply(
      std::shared_ptr<UpdateHost> app, std::string manifest_json) const override {
    // Plain computation first, the ML-DSA verification included.
    const veltro::UpdateDeviceContext context =
        veltro::make_update_context(updater_device_id(*app));
    const UpdateGateResult decision = veltro::evaluate_update_gate(manifest_json, key_, context);
    if (!decision.signature_ok || !decision.may_install) {
      co_return apply_update(decision, context, *gate_, {});
    }

    // The updater blocks on the network for as long as a download takes: it runs on a thread of
    // its own, so that the runtime's workers stay free for the status and the session.
    auto installed = std::make_shared<std::atomic<bool>>(false);
    // The updater judges "newer" against the same running version that the gate planned for.
    updater::UpdaterOptions options = options_;
    options.current_version = format_version(context.current_version);
    ObtainUpdater obtain =
        [app, options = std::move(options),
         installed]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
      auto settings = app->updater_settings();
      if (!settings) return std::unexpected(settings.error());
      auto updater = updater::Updater::create(*settings, options);
      if (!updater) return std::unexpected(updater.error().chain());
      return std::make_unique<FrameworkUpdater>(std::move(*updater), installed);
    };
    auto wake = std::make_shared<WakeSlot>(co_await asio::this_coro::executor);
    auto outcome = std::make_shared<std::expected<std::string, std::string>>();
    std::thread([wake, outcome, decision, context, gate = gate_, obtain = std::move(obtain)] {
      try {
        *outcome = apply_update(decision, context, *gate, obtain);
      } catch (const std::exception& e) {
        *outcome = std::unexpected(fmt::format("install failed: {}", e.what()));
      }
      wake->wake();
    }).detach();
    const bool woken = co_await wake->wait();
    (void)woken;
    // On Windows the installer now runs and replaces this program: end it as the updater's
    // contract says, without answering.
    if (installed->load()) app->end_after_install();
    co_return *outcome;
  }

 private:
  std::string key_;
  updater::UpdaterOptions options_;
  // Shared with the apply threads, which may outlive a wait that was cancelled.
  std::shared_ptr<ApplyGate> gate_ = std::make_shared<ApplyGate>();
};

}  // namespace

std::unique_ptr<UpdateServices> make_update_services(std::string pinned_release_key_hex,
                                                     updater::UpdaterOptions updater_options) {
  return std::make_unique<RealUpdateServices>(std::move(pinned_release_key_hex),
                                              std::move(updater_options));
}

}  // namespace veltro::desktop
