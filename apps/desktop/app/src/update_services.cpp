// The update seam bound to the real gate (lib/update) and the framework's updater (lib/updater):
// update_apply and the updater plugin's commands, both held to the signed manifest.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "veltro/base/bytes.h"
#include "veltro/base/thrown.h"
#include "veltro/desktop/async_sync.h"
#include "veltro/desktop/log.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/update/apply.h"
#include "veltro/update/device.h"
#include "veltro/update/error.h"
#include "veltro/update/version.h"
#include "veltro/updater/lifetime.h"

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

// What the updater plugin runs: one command at a time.
enum class PluginRun : std::uint8_t { nothing, check, install };

constexpr std::string_view kCheckInProgress = "an update check is already in progress";
constexpr std::string_view kInstallInProgress = "an update is already in progress";

// A second command is told what runs, not what it asked for itself.
std::string_view in_progress_text(PluginRun running) {
  return running == PluginRun::check ? kCheckInProgress : kInstallInProgress;
}

// How every failure of the plugin's check begins but the signed manifest's own refusal
// ("refused: {}"); download_and_install's failures are update_apply's, whose general one is
// "install failed: {}".
constexpr std::string_view kCheckFailed = "update check failed: ";
constexpr std::string_view kInstallFailed = "install failed: ";

// The plugin's one slot, held for one command and freed on every way out of it: the end of the
// command, a thread the system refuses, and anything thrown on the way.
class PluginSlot {
 public:
  using Flag = std::atomic<PluginRun>;

  // The slot for `run`, or what runs already.
  static std::expected<PluginSlot, PluginRun> take(std::shared_ptr<Flag> flag, PluginRun run) {
    PluginRun running = PluginRun::nothing;
    if (!flag->compare_exchange_strong(running, run)) return std::unexpected(running);
    return PluginSlot(std::move(flag));
  }
  PluginSlot(PluginSlot&& other) noexcept : flag_(std::move(other.flag_)) {}
  PluginSlot& operator=(PluginSlot&&) = delete;
  ~PluginSlot() { free(); }

  // Frees the slot now; a page that calls again on the answer finds the road open.
  void free() noexcept {
    if (flag_ == nullptr) return;
    flag_->store(PluginRun::nothing);
    flag_.reset();
  }

 private:
  explicit PluginSlot(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<Flag> flag_;
};

// Seconds since 1970-01-01 UTC in the release description's date form, "2026-01-01T00:00:00Z";
// none past the end of the year 9999, which that form cannot write.
std::optional<std::string> description_date(std::uint64_t seconds) {
  constexpr std::uint64_t kLastSecondOf9999 = 253402300799;
  if (seconds > kLastSecondOf9999) return std::nullopt;
  const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// The longest excerpt of a refused value that reaches the log.
constexpr std::size_t kRefusedValueExcerpt = 200;

// The release description's refused values on their way to the log: escaped and cut, so that the
// endpoint's text can neither break the log's lines nor fill it.
RefusedValueLog printable(RefusedValueLog log) {
  if (!log) return {};
  return [log = std::move(log)](std::string_view field, std::string_view value) {
    log(field, printable_excerpt(value, kRefusedValueExcerpt));
  };
}

// The program's own record of a value that a failure left out: a warning, its field and the
// value (printable by then).
void log_refused_value(std::string_view field, std::string_view value) {
  log_event(logging::Level::warn, fmt::format("{}::updater", kLogTarget),
            "update failed on a value of the release description",
            {{"field", std::string(field)}, {"value", std::string(value)}});
}

// The gate's refusal of the document that the endpoint served, in words that quote nothing of it:
// the signed manifest's envelope is unchecked text until its signature verifies. Where the gate's
// message quotes it, that message goes to the log alone.
std::string served_refusal(const GatedRelease& gated, const RefusedValueLog& refused) {
  if (!gated.unquoted_message) return fmt::format("refused: {}", gated.result.message);
  if (refused) refused("manifest", gated.result.message);
  return fmt::format("refused: {}", *gated.unquoted_message);
}

// What the updater plugin's road works with: the updater, the release it found at the endpoint
// (none: nothing to install) and the gate's decision over the document it was read from, with
// the signed texts of the release that decision names.
struct PluginFind {
  veltro::UpdateDeviceContext context;
  std::optional<updater::Updater> updater;
  std::optional<updater::AvailableRelease> release;
  GatedRelease gated;
};

// Where the road to a found release failed: obtaining the updater, or its check.
struct FindFailure {
  bool obtaining = false;
  std::string text;
};

using Outcome = std::expected<std::string, std::string>;

std::expected<PluginFind, FindFailure> find_and_judge(const UpdateHost& app,
                                                      std::string_view release_key_hex,
                                                      updater::UpdaterOptions options) {
  PluginFind find;
  find.context = veltro::make_update_context(device_id_of(app));
  // The updater judges "newer" against the same running version that the gate plans for.
  options.current_version = format_version(find.context.current_version);
  auto settings = app.updater_settings();
  if (!settings) return std::unexpected(FindFailure{true, settings.error()});
  auto created = updater::Updater::create(*settings, std::move(options));
  if (!created) return std::unexpected(FindFailure{true, created.error().chain()});
  auto found = created->check();
  if (!found) return std::unexpected(FindFailure{false, found.error().chain()});
  find.updater.emplace(std::move(*created));
  if (!*found) return find;
  find.gated =
      veltro::evaluate_update_gate_release((*found)->document, release_key_hex, find.context);
  find.release = std::move(*found);
  return find;
}

Outcome check_failed(std::string_view text) {
  return std::unexpected(fmt::format("{}{}", kCheckFailed, text));
}

// The answer names only what the release key signed: the gate's target, and the notes and date
// of the manifest's release. The endpoint's description decides nothing here but that there is a
// release to look at, and none of its texts reach the page.
Outcome plugin_check(const UpdateHost& app, std::string_view release_key_hex,
                     updater::UpdaterOptions options) {
  const RefusedValueLog refused = options.on_refused_value;
  auto find = find_and_judge(app, release_key_hex, std::move(options));
  if (!find) return check_failed(find.error().text);
  if (!find->release) return updater::check_answer_json(std::nullopt);
  const UpdateGateResult& decision = find->gated.result;
  if (!decision.signature_ok) {
    return std::unexpected(served_refusal(find->gated, refused));
  }
  if (!decision.may_install) return updater::check_answer_json(std::nullopt);
  // The updater's check parsed it already; a text that does not parse is still no release.
  const auto offered = parse_version(find->release->version);
  if (!offered) {
    if (refused) refused("version", find->release->version);
    return check_failed(kDescriptionVersionInvalid);
  }
  if (auto matches = offered_version_matches(decision, *offered, refused); !matches) {
    return check_failed(matches.error());
  }
  // The gate names a release whenever it allows installing one; its texts come with it.
  const std::optional<SignedReleaseTexts>& signed_texts = find->gated.release;
  return updater::check_answer_json(
      decision.target.value_or(""), signed_texts ? signed_texts->notes : std::nullopt,
      signed_texts ? description_date(signed_texts->published) : std::nullopt);
}

// update_apply's road from the found release on: the same binding of version and package, the
// same texts, and the same one-install-at-a-time gate.
Outcome plugin_download_and_install(const UpdateHost& app, std::string_view release_key_hex,
                                    updater::UpdaterOptions options, ApplyGate& gate,
                                    const std::shared_ptr<std::atomic<bool>>& installed) {
  const RefusedValueLog refused = options.on_refused_value;
  auto find = find_and_judge(app, release_key_hex, std::move(options));
  if (!find) {
    return std::unexpected(fmt::format(
        "{}: {}", find.error().obtaining ? "updater unavailable" : "plumbing check failed",
        find.error().text));
  }
  if (!find->release) return updater::check_answer_json(std::nullopt);
  if (!find->gated.result.signature_ok) {
    return std::unexpected(served_refusal(find->gated, refused));
  }
  const ObtainUpdater obtain =
      [&]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
    return std::make_unique<FrameworkUpdater>(std::move(*find->updater), installed,
                                              std::move(find->release));
  };
  const auto applied = apply_update(find->gated.result, find->context, gate, obtain, refused);
  if (!applied) return std::unexpected(applied.error());
  return std::string("null");
}

// One of the plugin's commands on its own thread, holding the slot until it has its outcome.
// It takes copies and shared parts only, never the services object, which a test may drop while
// a stalled endpoint still holds the thread.
struct PluginWork {
  bool install = false;
  std::string key;
  updater::UpdaterOptions options;
  std::shared_ptr<ApplyGate> gate;
  std::shared_ptr<UpdateHost> app;
  UpdateServices::PluginAnswer answer;
  std::shared_ptr<std::atomic<bool>> installed;
  PluginSlot slot;

  // Nothing may leave a detached thread: it would be std::terminate.
  void operator()() noexcept {
    std::optional<Outcome> outcome = run();
    slot.free();
    // Without an outcome (no memory even for the failure's text) the caller's reply answers for
    // itself once it is dropped.
    if (!outcome) return;
    try {
      // On Windows the installer now runs and replaces this program, as update_apply ends it.
      if (installed->load()) app->end_after_install();
      answer(std::move(*outcome));
    } catch (...) {
    }
  }

  std::optional<Outcome> run() noexcept {
    try {
      try {
        return install ? plugin_download_and_install(*app, key, options, *gate, installed)
                       : plugin_check(*app, key, options);
      } catch (...) {
        return Outcome(std::unexpect, fmt::format("{}{}", install ? kInstallFailed : kCheckFailed,
                                                  thrown_text(std::current_exception())));
      }
    } catch (...) {
      return std::nullopt;
    }
  }
};

class RealUpdateServices final : public UpdateServices {
 public:
  RealUpdateServices(std::string key, updater::UpdaterOptions options)
      : key_(std::move(key)), options_(std::move(options)) {
    if (!options_.on_refused_value) options_.on_refused_value = &log_refused_value;
    // Every road hands the updater these options, and with them the one printable log.
    options_.on_refused_value = printable(std::move(options_.on_refused_value));
  }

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
      co_return apply_update(decision, context, *gate_, {}, options_.on_refused_value);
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
    auto thrown = std::make_shared<std::exception_ptr>();
    // Nothing may leave the thread: it would be std::terminate. What it throws is worded here,
    // after the wait, not in its catch: memory that ran out may still be short there.
    auto started = updater::start_update_thread([wake, outcome, thrown, decision, context,
                                                 gate = gate_, obtain = std::move(obtain),
                                                 refused = options_.on_refused_value]() noexcept {
      try {
        *outcome = apply_update(decision, context, *gate, obtain, refused);
      } catch (...) {
        *thrown = std::current_exception();
      }
      wake->wake();
    });
    if (!started) co_return std::unexpected(fmt::format("{}{}", kInstallFailed, started.error()));
    const bool woken = co_await wake->wait();
    (void)woken;
    // On Windows the installer now runs and replaces this program: end it as the updater's
    // contract says, without answering.
    if (installed->load()) app->end_after_install();
    if (*thrown) {
      co_return std::unexpected(fmt::format("{}{}", kInstallFailed, thrown_text(*thrown)));
    }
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
    auto slot = PluginSlot::take(plugin_run_, install ? PluginRun::install : PluginRun::check);
    if (!slot) {
      answer(std::unexpected(std::string(in_progress_text(slot.error()))));
      return;
    }
    const std::string_view failed = install ? kInstallFailed : kCheckFailed;
    std::string failure;
    try {
      // The check and the download block on the network: a thread of their own keeps the
      // window's thread and the runtime's workers free, and the end of the program waits for it.
      // The work owns the slot from here on; refused, it is destroyed unrun, and the slot with it.
      auto started = updater::start_update_thread(
          PluginWork{install, key_, options_, gate_, std::move(app), answer,
                     std::make_shared<std::atomic<bool>>(false), std::move(*slot)});
      if (started) return;
      failure = fmt::format("{}{}", failed, started.error());
    } catch (...) {
      failure = fmt::format("{}{}", failed, thrown_text(std::current_exception()));
    }
    // Still ours when the throw came before the work took it; freed before the answer.
    slot->free();
    answer(std::unexpected(std::move(failure)));
  }

 private:
  std::string key_;
  updater::UpdaterOptions options_;
  // Shared with the apply threads, which may outlive a wait that was cancelled.
  std::shared_ptr<ApplyGate> gate_ = std::make_shared<ApplyGate>();
  // What the updater plugin runs; shared with the command's thread, whose slot frees it.
  std::shared_ptr<PluginSlot::Flag> plugin_run_ =
      std::make_shared<PluginSlot::Flag>(PluginRun::nothing);
};

}  // namespace

std::unique_ptr<UpdateServices> make_update_services(std::string pinned_release_key_hex,
                                                     updater::UpdaterOptions updater_options) {
  return std::make_unique<RealUpdateServices>(std::move(pinned_release_key_hex),
                                              std::move(updater_options));
}

}  // namespace veltro::desktop
