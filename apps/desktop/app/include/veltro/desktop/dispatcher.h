// The program's one command handler: the eight commands the page (or a caller of the update
// commands) may call, each run inline on the window's thread or as a detached task on the
// runtime, and answered through the call's reply exactly once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "veltro/desktop/app_state.h"
#include "veltro/desktop/commands.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/webview/app.h"
#include "veltro/webview/reply.h"

namespace veltro::desktop {

// What the commands work on, besides the call itself.
struct DispatchContext {
  AppState state;
  // The application handle as the update gate sees it.
  std::shared_ptr<UpdateHost> app;
  std::shared_ptr<const UpdateServices> updates;
  // Where "vpn_connect", "vpn_disconnect" and "update_apply" run; empty when the runtime could
  // not be started, and those calls are then answered with `executor_error`.
  asio::any_io_executor executor;
  std::string feed_url;
  std::string release_key_hex;
  std::string executor_error;
};

// True when `command` is one of the eight (byte for byte, case significant): the call has then
// been answered or a task owns `reply` (a task that throws answers the exception's text). False for
// any other name: nothing was answered and the framework rejects the call with "Command {} not
// found".
bool dispatch(const DispatchContext& context, std::string_view command, CallBody body,
              webview::Reply reply);

// The application handle as the update gate and the updater see it: the framework's path
// resolver for the data folder, the updater plugin's settings, and the end of the event loop once
// an installer has started.
class AppUpdateHost final : public UpdateHost {
 public:
  explicit AppUpdateHost(webview::App app) : app_(std::move(app)) {}
  std::optional<std::string> app_data_dir() const override;
  std::expected<std::string, std::string> updater_settings() const override;
  void end_after_install() const override;

 private:
  webview::App app_;
};

// The update gate and updater of this build, against the build's pinned release key.
std::shared_ptr<const UpdateServices> program_update_services();

// The updater plugin's commands as this program gives them to the plugin: "check" and
// "download_and_install" through `updates` (UpdateServices::updater_plugin_command: the same gate
// as update_apply, one command at a time); "download" and "install", which this updater does not
// split, answer "Command plugin:updater|{} not found".
webview::UpdaterCommands program_updater_commands(std::shared_ptr<const UpdateServices> updates);

// The handler installed with the framework: builds the context from the application (the
// managed AppState, the runtime) and dispatches.
bool invoke_dispatch(webview::Invocation call, webview::Reply reply, webview::App& app);

}  // namespace veltro::desktop
