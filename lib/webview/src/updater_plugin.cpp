// The updater plugin's own commands, on the framework's application updater (lib/updater) where
// it is built. Network work runs on a thread of its own and answers from there; the window's
// thread never waits for a server.
#include <thread>

#include <fmt/format.h>

#include "internal.h"
#include "veltro/json/writer.h"
#include "veltro/updater/updater.h"

namespace veltro::webview {

namespace {

std::string release_json(const std::optional<updater::AvailableRelease>& release) {
  if (!release) return "null";
  json::Writer w;
  w.begin_object()
      .key("version")
      .string(release->version)
      .key("notes")
      .optional_string(release->notes)
      .key("pub_date")
      .optional_string(release->pub_date)
      .end_object();
  return w.take();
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
    std::thread([json = settings->json, options = std::move(options), command = call.command,
                 reply] {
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
        reply.ok(release_json(*release));
        return;
      }
      auto installed = created->download_and_install(**release, {}, {});
      if (installed) {
        reply.ok("null");
      } else {
        reply.error_text(installed.error().chain());
      }
    }).detach();
  };
}

}  // namespace veltro::webview
