// The framework's own parts, shared by its sources; not for programs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include <webkit2/webkit2.h>

#include "veltro/json/value.h"
#include "veltro/webview/app.h"
#include "veltro/webview/events.h"

namespace veltro::webview {

struct App::Shared {
  Config config;
  std::vector<Plugin> plugins;
  std::optional<UpdaterSettings> updater;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  SetupHook setup;
  WarningSink warning_sink;
  bool automation = false;

  // The run's bridge token: the injected script sends it with every call. Sub-frames get no
  // script and cannot read the token, though a same-origin one can call through the top frame's
  // bridge object; every frame the window can hold is of our own origin.
  std::string token;

  // The thread that runs the event loop; set before `alive`, never changed after.
  std::thread::id window_thread;
  // True while the event loop runs; work carried to the window's thread checks it there.
  std::atomic<bool> alive{false};

  // Window-thread only from here on.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool automation_view_taken = false;
  bool always_on_top = false;
  EventRegistry events;

  bool has_plugin(Plugin::Kind kind) const;
  // To the program's warning sink, or standard error without one.
  void warn(std::string_view text) const;
  // "{scheme}://localhost"
  std::string origin() const;
  // The page's URI is on our scheme and host.
  bool is_own_uri(std::string_view uri) const;
  // Delivers an event to the page's listeners (window thread).
  void deliver(const std::string& event, const std::string& payload_json);
};

// Carries `work` to the window's thread; runs it at once when already there. It never runs on
// another thread, not even before the loop starts. Work arriving after the loop ended is
// dropped (not run).
void post_to_window(const std::shared_ptr<App::Shared>& shared, std::function<void()> work);

// The framework's own commands, after admission: answers and returns true, or returns false when
// this layer does not implement `module`|`name` (the caller answers "Command {} not found").
bool run_plugin_command(App& app, App::Shared& shared, std::string_view module,
                        std::string_view name, const json::Value& args, const Reply& reply);

// The updater plugin's commands on lib/updater, when the framework is built with it.
#ifdef VELTRO_WEBVIEW_HAS_UPDATER
UpdaterCommands default_updater_commands();
#endif

// The injected page scripts: the bridge, and the dialog plugin's alert and confirm, which uses the
// bridge and so is injected after it.
std::string bridge_script(std::string_view token, std::string_view handler_name);
std::string dialog_script();
inline constexpr std::string_view kMessageHandler = "veltroIpc";
inline constexpr std::string_view kDeliverGlobal = "__VELTRO_BRIDGE_DELIVER__";

// Opens an address with the system's default handler, after the shell rule.
Result<void> shell_open(std::string_view address);

}  // namespace veltro::webview
