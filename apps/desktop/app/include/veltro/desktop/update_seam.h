// The update gate's operations as the backend calls them. make_update_services() gives the real
// ones (lib/update's gate, lib/updater's updater); tests bring their own.
//
// How the program provides UpdateHost: the framework's handle of the running application
// implements it. app_data_dir() is the framework's path resolver (veltro::default_app_data_dir()
// for this application), updater_settings() the updater plugin's settings text (App::updater()),
// and end_after_install() ends the program with exit code 0 once the Windows installer runs.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "veltro/update/gate.h"
#include "veltro/update/plan.h"
#include "veltro/updater/updater.h"

namespace veltro::desktop {

// What the gate needs from the running application.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The application data folder, when the framework can determine it.
  virtual std::optional<std::string> app_data_dir() const = 0;
  // The updater plugin's settings as JSON text, or the framework's error text when it has no
  // updater.
  virtual std::expected<std::string, std::string> updater_settings() const;
  // Called once the installer has started (Windows only): ends the program with exit code 0.
  // The default ends the process at once.
  virtual void end_after_install() const;
};

// The device as the planner sees it.
using UpdateDeviceContext = veltro::UpdateDeviceContext;

// The gate's decision, returned unchanged to the caller of "update_gate".
using UpdateGateResult = veltro::UpdateGateResult;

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

  // The answer to one of the updater plugin's commands: a JSON text for the page, or an error
  // text.
  using PluginAnswer = std::function<void(std::expected<std::string, std::string>)>;
  // The updater plugin's "check" and "download_and_install" as this program serves them: the
  // release description at the endpoint is anyone's who answers there, so both are held to the
  // gate that update_apply runs, over the signed manifest in the same document, the pinned key and
  // this device's context.
  // - "check" answers {"version","notes","pub_date"} only when the gate allows installing its
  //   `target` and the endpoint offers exactly that version, and then only with what the release
  //   key signed: the target, the manifest release's notes and its publication time as
  //   "2026-01-01T00:00:00Z" (null past the year 9999); the description's own texts are never
  //   shown. It answers null when there is nothing to install; it fails with "refused: {gate's
  //   message}", or with "update check failed: {}" for every other failure
  //   ("{kDescriptionOtherVersion} ({target})", the updater's error, what was thrown).
  // - "download_and_install" answers update_apply's texts for its refusals and failures ("install
  //   failed: {}" for what was thrown) and null once nothing was to be installed or the installer
  //   started.
  // One command runs at a time: a second meanwhile is answered at once, on the caller's thread and
  // with no thread started, with what runs: "an update check is already in progress" during a
  // check, "an update is already in progress" during a download and install. The one that runs has
  // a thread of its own and answers from it; its slot is freed before it answers, and on every
  // other way out (a thread the system refuses, anything thrown). Any other command name is
  // answered "unknown updater command {}". Only answering can throw (the caller's answer, or
  // wording a failure out of memory), and the slot is free by then.
  virtual void updater_plugin_command(std::string_view command, std::shared_ptr<UpdateHost> app,
                                      PluginAnswer answer) const = 0;
};

// The real services: the gate against `pinned_release_key_hex` (the build's pinned release key,
// the same text the dispatcher passes to "update_gate") and the updater built from the host's
// settings with `updater_options` (the program keeps the defaults; tests loosen them) and, as the
// running version, the gate context's. One apply runs at a time per services object, and one
// download and install at a time in the process, the updater plugin's included. The commands run
// their network work on update threads (updater::start_update_thread), which the end of the
// program stops and waits for.
//
// No answer of either road carries a value of the release description or of an envelope that did
// not parse: a failure names the field and what was wrong. The value goes to
// `updater_options.on_refused_value` (by default the program's log, as a warning), escaped and cut
// to 200 characters (printable_excerpt).
std::unique_ptr<UpdateServices> make_update_services(std::string pinned_release_key_hex,
                                                     updater::UpdaterOptions updater_options = {});

}  // namespace veltro::desktop
