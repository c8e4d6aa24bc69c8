// The update seam bound to the real gate (lib/update) and the framework's updater (lib/updater):
// update_apply and the updater plugin's commands, both held to the signed manifest.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "veltro/desktop/async_sync.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/update/apply.h"
#include "veltro/update/device.h"
#include "veltro/update/error.h"
#include "veltro/update/version.h"

namespace veltro::desktop {
namespace {

// The framework's updater as the apply road drives it: check() remembers the release it found so
// that download_and_install() fetches exactly that one. Built with a release already found (the
// updater plugin's road, whose gate judged the document that release came from), check() asks the
// endpoint nothing more: a second answer could differ from the one judged.
class FrameworkUpdater final : public ReleaseUpdater {
 public:
  FrameworkUpdater(updater::Updater updater, std::shared_ptr<std::atomic<bool>> installed,
                   std::optional<updater::AvailableRelease> found = std::nullopt)
      : updater_(std::move(updater)),
        found_(std::move(found)),
        found_already_(found_.has_value()),
        installed_(std::move(installed)) {}

  std::expected<std::optional<std::string>, std::string> check() override {
    if (!found_already_) {
      auto found = updater_.check();
      if (!found) return std::unexpected(found.error().chain());
      found_ = std::move(*found);
    }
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
  bool found_already_;
  std::shared_ptr<std::atomic<bool>> installed_;
};

std::string device_id_of(const UpdateHost& app) {
  return veltro::updater_device_id(
      DeviceIdSources{[&app] { return app.app_data_dir(); }, &read_environment});
}

constexpr std::string_view kCheckInProgress = "an update check is already in progress";
constexpr std::string_view kInstallInProgress = "an update is already in progress";

// What the updater plugin's road works with: the updater, the release it found at the endpoint
// (none: nothing to install) and the gate's decision over the document it was read from.
struct PluginFind {
  veltro::UpdateDeviceContext context;
  std::optional<updater::Updater> updater;
  std::optional<updater::AvailableRelease> release;
  UpdateGateResult decision;
};

using Outcome = std::expected<std::string, std::string>;

std::expected<PluginFind, std::string> find_and_judge(const UpdateHost& app,
                                                      std::string_view release_key_hex,
                                                      updater::UpdaterOptions options) {
  PluginFind find;
  find.context = veltro::make_update_context(device_id_of(app));
  // The updater judges "newer" against the same running version that the gate plans for.
  options.current_version = format_version(find.context.current_version);
  auto settings = app.updater_settings();
  if (!settings) return std::unexpected(settings.error());
  auto created = updater::Updater::create(*settings, std::move(options));
  if (!created) return std::unexpected(created.error().chain());
  auto found = created->check();
  if (!found) return std::unexpected(found.error().chain());
  find.updater.emplace(std::move(*created));
  if (!*found) return find;
  find.decision = veltro::evaluate_update_gate((*found)->document, release_key_hex, find.context);
  find.release = std::move(*found);
  return find;
}

Outcome plugin_check(const UpdateHost& app, std::string_view release_key_hex,
                     updater::UpdaterOptions options) {
  auto find = find_and_judge(app, release_key_hex, std::move(options));
  if (!find) return std::unexpected(find.error());
  if (!find->release) return updater::check_answer_json(std::nullopt);
  const UpdateGateResult& decision = find->decision;
  if (!decision.signature_ok) return std::unexpected(fmt::format("refused: {}", decision.message));
  if (!decision.may_install) return updater::check_answer_json(std::nullopt);
  // The updater's check parsed it already; a text that does not parse is still no release.
  const auto offered = parse_version(find->release->version);
  if (!offered) {
    return std::unexpected(fmt::format("the release's {}", update_error_message(offered.error())));
  }
  if (auto matches = offered_version_matches(decision, *offered); !matches) {
    return std::unexpected(matches.error());
  }
  return updater::check_answer_json(find->release);
}

// update_apply's road from the found release on: the same binding of version and package, the
// same texts, and the same one-install-at-a-time gate.
Outcome plugin_download_and_install(const UpdateHost& app, std::string_view release_key_hex,
                                    updater::UpdaterOptions options, ApplyGate& gate,
                                    const std::shared_ptr<std::atomic<bool>>& installed) {
  auto find = find_and_judge(app, release_key_hex, std::move(options));
  if (!find) return std::unexpected(find.error());
  if (!find->release) return updater::check_answer_json(std::nullopt);
  const ObtainUpdater obtain =
      [&]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
    return std::make_unique<FrameworkUpdater>(std::move(*find->updater), installed,
                                              std::move(find->release));
  };
  const auto applied = apply_update(find->decision, find->context, gate, obtain);
  if (!applied) return std::unexpected(applied.error());
  return std::string("null");
}

class RealUpdateServices final : public UpdateServices {
 public:
  RealUpdateServices(std::string key, updater::UpdaterOptions options)
      : key_(std::move(key)), options_(std::move(options)) {}

  std::string updater_device_id(const UpdateHost& app) const override { return device_id_of(app); }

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
      } catch (...) {
        *outcome = std::unexpected(std::string("install failed: unknown error"));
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

  void updater_plugin_command(std::string_view command, std::shared_ptr<UpdateHost> app,
                              PluginAnswer answer) const override {
    const bool install = command == "download_and_install";
    if (!install && command != "check") {
      answer(std::unexpected(fmt::format("unknown updater command {}", command)));
      return;
    }
    // One at a time, refused before any thread: a page that floods these calls would otherwise
    // get a thread each, and a process out of threads is ended by WebKit and GLib, which abort
    // where we could have failed.
    if (plugin_busy_->exchange(true)) {
      answer(std::unexpected(std::string(install ? kInstallInProgress : kCheckInProgress)));
      return;
    }
    // The check and the download block on the network: a thread of their own keeps the window's
    // thread and the runtime's workers free. It takes copies and shared parts only, never this
    // object, which a test may drop while a stalled endpoint still holds the thread.
    auto work = [key = key_, options = options_, gate = gate_, busy = plugin_busy_, app, answer,
                 install] {
      auto installed = std::make_shared<std::atomic<bool>>(false);
      Outcome outcome;
      try {
        outcome = install ? plugin_download_and_install(*app, key, options, *gate, installed)
                          : plugin_check(*app, key, options);
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
      } catch (...) {
        outcome = std::unexpected(std::string("unknown error"));
      }
      // Free before the answer: a page that calls again on the answer finds the road open.
      busy->store(false);
      try {
        // On Windows the installer now runs and replaces this program, as update_apply ends it.
        if (installed->load()) app->end_after_install();
        answer(std::move(outcome));
      } catch (...) {
        // Nothing may leave a detached thread: it would be std::terminate. The caller's reply
        // answers for itself once dropped.
      }
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::exception& e) {
      plugin_busy_->store(false);
      answer(std::unexpected(fmt::format("unable to start the updater's thread: {}", e.what())));
    }
  }

 private:
  std::string key_;
  updater::UpdaterOptions options_;
  // Shared with the apply threads, which may outlive a wait that was cancelled.
  std::shared_ptr<ApplyGate> gate_ = std::make_shared<ApplyGate>();
  // Held while one of the updater plugin's commands runs; shared with its thread.
  std::shared_ptr<std::atomic<bool>> plugin_busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::unique_ptr<UpdateServices> make_update_services(std::string pinned_release_key_hex,
                                                     updater::UpdaterOptions updater_options) {
  return std::make_unique<RealUpdateServices>(std::move(pinned_release_key_hex),
                                              std::move(updater_options));
}

}  // namespace veltro::desktop
