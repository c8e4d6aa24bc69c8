#include "veltro/desktop/dispatcher.h"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>

#include "veltro/desktop/app_config.h"
#include "veltro/desktop/build_settings.h"
#include "veltro/desktop/controller.h"
#include "veltro/desktop/runtime.h"
#include "veltro/update/device.h"
#include "veltro/update/gate.h"
#include "veltro/webview/call.h"
#include "veltro/webview/grant.h"

namespace veltro::desktop {

namespace {

// The spawned bodies are free coroutines taking everything by value: a capturing lambda as a
// coroutine would leave its captures behind once co_spawn has moved the lambda away.

asio::awaitable<void> connect_task(AppState state, CallBody body, webview::Reply reply) {
  auto request = take_argument(body, "vpn_connect", "request", connect_request_from_json);
  if (!request) {
    reply.error_text(request.error().message());
    co_return;
  }
  auto result = co_await vpn_connect(std::move(state), std::move(*request));
  if (result) {
    reply.ok(status_to_json(std::move(*result)));
  } else {
    reply.error_text(result.error().message());
  }
}

asio::awaitable<void> disconnect_task(AppState state, webview::Reply reply) {
  auto status = co_await vpn_disconnect(std::move(state));
  reply.ok(status_to_json(std::move(status)));
}

asio::awaitable<void> apply_task(std::shared_ptr<UpdateHost> app,
                                 std::shared_ptr<const UpdateServices> updates, CallBody body,
                                 webview::Reply reply) {
  auto manifest = take_argument(body, "update_apply", "manifestJson", manifest_json_from_json);
  if (!manifest) {
    reply.error_text(manifest.error().message());
    co_return;
  }
  auto result = co_await updates->update_apply(std::move(app), std::move(*manifest));
  if (result) {
    reply.ok(json_string(*result));
  } else {
    reply.error_text(result.error());
  }
}

// Starts a spawned command's task. A task that throws is answered with the exception's text, as
// the framework answers a command that throws; without a runtime (its threads could not be
// started) the call is answered with that error.
void spawn(const DispatchContext& context, std::string_view command, asio::awaitable<void> task,
           const webview::Reply& reply) {
  if (!context.executor) {
    reply.error_text(context.executor_error);
    return;
  }
  asio::co_spawn(context.executor, std::move(task),
                 [reply, command = std::string(command)](std::exception_ptr failure) {
                   if (failure) reply.error_text(webview::command_failed_message(command, failure));
                 });
}

template <typename T>
void answer(const webview::Reply& reply, const Result<T>& argument, auto&& body) {
  if (!argument) {
    reply.error_text(argument.error().message());
    return;
  }
  reply.ok(body(*argument));
}

}  // namespace

bool dispatch(const DispatchContext& context, std::string_view command, CallBody body,
              webview::Reply reply) {
  if (command == "vpn_status") {
    reply.ok(status_to_json(vpn_status(context.state)));
    return true;
  }
  if (command == "vpn_set_toggles") {
    answer(reply, take_argument(body, command, "toggles", toggles_from_json),
           [&](const Toggles& t) { return status_to_json(vpn_set_toggles(context.state, t)); });
    return true;
  }
  if (command == "vpn_select_profile") {
    answer(reply, take_argument(body, command, "profile", profile_from_json),
           [&](VpnProfile p) { return status_to_json(vpn_select_profile(context.state, p)); });
    return true;
  }
  if (command == "update_feed_url") {
    reply.ok(json_string(context.feed_url));
    return true;
  }
  if (command == "update_gate") {
    // The application handle first, then the manifest: a missing manifest still fails before
    // anything is computed.
    const auto& app = *context.app;
    answer(reply, take_argument(body, command, "manifestJson", manifest_json_from_json),
           [&](const std::string& manifest) {
             const auto& gate = *context.updates;
             auto device = gate.make_update_context(gate.updater_device_id(app));
             return update_gate_result_json(
                 gate.evaluate_update_gate(manifest, context.release_key_hex, device));
           });
    return true;
  }
  if (command == "vpn_connect") {
    spawn(context, command, connect_task(context.state, std::move(body), reply), reply);
    return true;
  }
  if (command == "vpn_disconnect") {
    spawn(context, command, disconnect_task(context.state, reply), reply);
    return true;
  }
  if (command == "update_apply") {
    spawn(context, command, apply_task(context.app, context.updates, std::move(body), reply),
          reply);
    return true;
  }
  return false;
}

std::optional<std::string> AppUpdateHost::app_data_dir() const {
  return default_app_data_dir();
}

std::expected<std::string, std::string> AppUpdateHost::updater_settings() const {
  const webview::UpdaterSettings* settings = app_.updater();
  if (settings == nullptr) return UpdateHost::updater_settings();
  return settings->json;
}

void AppUpdateHost::end_after_install() const {
  // Closing the event loop ends run() with exit code 0, as closing the window would.
  app_.exit();
}

std::shared_ptr<const UpdateServices> program_update_services() {
  // One services object for the program's life: it lets one apply run at a time.
  static const std::shared_ptr<const UpdateServices> services =
      make_update_services(std::string(build::release_key_hex()));
  return services;
}

webview::UpdaterCommands program_updater_commands(std::shared_ptr<const UpdateServices> updates) {
  return [updates = std::move(updates)](webview::Invocation call, webview::Reply reply,
                                        webview::App& app) {
    if (call.command != "check" && call.command != "download_and_install") {
      reply.error_text(webview::not_found_message(fmt::format("plugin:updater|{}", call.command)));
      return;
    }
    updates->updater_plugin_command(call.command, std::make_shared<AppUpdateHost>(app),
                                    [reply](std::expected<std::string, std::string> answer) {
                                      if (answer) {
                                        reply.ok(std::move(*answer));
                                      } else {
                                        reply.error_text(answer.error());
                                      }
                                    });
  };
}

bool invoke_dispatch(webview::Invocation call, webview::Reply reply, webview::App& app) {
  const auto state = app.state<AppState>();
  if (state == nullptr) return false;  // run() registers it before the loop; never here
  // Started by the setup hook already; should its threads have been refused, only the spawned
  // commands fail, each with that error.
  auto runtime = process_runtime();
  const DispatchContext context{*state,
                                std::make_shared<AppUpdateHost>(app),
                                program_update_services(),
                                runtime ? (*runtime)->executor() : asio::any_io_executor(),
                                update_feed_url(),
                                std::string(build::release_key_hex()),
                                runtime ? std::string() : runtime.error().chain()};
  return dispatch(context, call.command, std::move(call.body), std::move(reply));
}

}  // namespace veltro::desktop
