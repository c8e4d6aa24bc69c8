// The updater plugin's own commands, on the framework's application updater (lib/updater) where
// it is built. Network work runs on a thread of its own and answers from there; the window's
// thread never waits for a server.
#include <exception>

#include <fmt/format.h>

#include "internal.h"
#include "veltro/updater/lifetime.h"
#include "veltro/updater/updater.h"
#include "veltro/webview/call.h"

namespace veltro::webview {

namespace {

void check_and_install(const std::string& json, const updater::UpdaterOptions& options,
                       const std::string& command, const Reply& reply) {
  auto created = updater::Updater::create(json, options);
  if (!created) {
    reply.error_text(created.error().chain());
    return;
  }
  auto release = created->check();
  if (!release) {
    reply.error_text(release.error().chain());
    return;
  }
  if (command == "check" || !*release) {
    reply.ok(updater::check_answer_json(*release));
    return;
  }
  auto installed = created->download_and_install(**release, {}, {});
  if (installed) {
    reply.ok("null");
  } else {
    reply.error_text(installed.error().chain());
  }
}

}  // namespace

UpdaterCommands default_updater_commands() {
  return [](Invocation call, Reply reply, App& app) {
    const auto* settings = app.updater();
    if (settings == nullptr) {
      reply.error_text("the updater plugin is not configured");
      return;
    }
    if (call.command != "check" && call.command != "download_and_install") {
      // The updater downloads and installs in one step; it keeps no package between calls.
      reply.error_text(not_found_message(fmt::format("plugin:updater|{}", call.command)));
      return;
    }
    // The program's own version: the updater offers and installs only a newer release.
    updater::UpdaterOptions options;
    options.current_version = app.config().version;
    // An update thread, which the end of the program waits for. Inside it nothing may escape: it
    // would be std::terminate.
    auto started = updater::start_update_thread(
        [json = settings->json, options = std::move(options), command = call.command, reply] {
          try {
            check_and_install(json, options, command, reply);
          } catch (...) {
            reply.error_text(command_failed_message(fmt::format("plugin:updater|{}", command),
                                                    std::current_exception()));
          }
        });
    if (!started) reply.error_text(started.error().chain());
  };
}

}  // namespace veltro::webview
