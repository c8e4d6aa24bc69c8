// A small web-view application framework on WebKitGTK 4.1 and GTK 3: one window showing a page
// served from the program's own scheme, commands from the page with JSON arguments, events to
// the page, managed state, a setup hook and three plugins (shell, dialog, updater). It knows
// nothing of what the program does. The Windows web view (WebView2) would fill the same
// interface; only this Linux implementation exists today.
//
//   webview::Builder builder;
//   builder.plugin(webview::shell_plugin())
//       .plugin(webview::dialog_plugin())
//       .plugin(webview::updater_plugin())
//       .manage(state)                       // later: app.state<AppState>()
//       .setup([](webview::App& app) { ...; return Result<void>{}; })
//       .on_command([](webview::Invocation call, webview::Reply reply, webview::App& app) {
//         if (call.command != "hello") return false;   // -> "Command hello not found"
//         reply.ok("\"hi\"");
//         return true;
//       })
//       .automation(has_flag(argv, "--automation"));
//   Result<void> ran = builder.run(std::move(config));  // returns when the window closes
//
// The page. A user script defines, at document start and in the top frame only,
//   window.__VELTRO_BRIDGE__ = { invoke(cmd, args), listen(event, handler), unlisten(event, id) }
// as apps/console/BRIDGE.md describes: invoke resolves with the parsed JSON result or rejects
// with the parsed JSON error (a string from this program); listen/unlisten are the framework
// commands "plugin:event|listen" / "plugin:event|unlisten" and so pass the grant.
//
// Calls. A call must carry this run's bridge token, which only the bridge object in the top
// frame of the window's own page (loaded from the application scheme) holds; a message without
// it (a page without the bridge, a sub-frame posting to the handler itself) or sent while the
// window shows anything else is refused with "the caller is not this program's page". A
// sub-frame gets no bridge of its own, but a same-origin sub-frame can reach the top frame's
// (window.parent.__VELTRO_BRIDGE__) and call through it as the page. That is acceptable only
// because every frame the window can hold is of our own origin: navigation away from the
// application scheme is refused for frames too, and the page is the program's own. A call whose
// JSON text exceeds kMaxPageCallBytes (call.h) is refused unread. A command whose name begins
// "plugin:" is the framework's: admitted by the grant (grant.h) or refused with
// "Command {} not allowed by ACL"; admitted but not implemented here: "Command {} not found".
// Every other command goes to the program's handler on the window's thread; a handler that
// returns false has not recognised the name and the call is rejected with "Command {} not found".
// A command that throws, the framework's or the program's, is answered with
// "command {} failed: {}" (call.h); no exception from a command ends the process.
//
// The framework's commands it implements (each only when granted): event|listen, unlisten,
// emit, emit_to; app|name, version, identifier, webview_version, bundle_type (null),
// supports_multiple_windows (false); window|title, set_title, start_dragging,
// internal_toggle_maximize and the reads (is_*, inner/outer size and position, scale_factor,
// theme, cursor_position, monitors, get_all_windows); shell|open (http, https, mailto, tel only,
// through GIO; "with" refused); dialog|message, open, save; updater (below). Every other granted
// key answers "Command {} not found". Numbers and texts from the page are checked before they
// reach GTK: a coordinate outside an int's range and a title holding a NUL are refused.
//
// The dialog plugin also replaces the page's alert and confirm with its message box, through
// "plugin:dialog|message" (so only where the grant allows it): alert(text) shows it and returns
// at once; confirm(text) returns a promise of true for OK, false otherwise.
//
// Navigation. The window stays on the application scheme: any other navigation is refused, and
// a clicked link to an http, https, mailto or tel address is handed to the system's default
// handler (the shell plugin's rule). The page cannot open new windows.
//
// Automation (WebDriver, for tests only). With automation(true) the web context allows
// automation and the window's web view is the one the automation session drives. WebKitWebDriver
// starts the program itself, with WEBKIT_INSPECTOR_SERVER set in its environment, and passes the
// "args" of its capabilities:
//   {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions":
//       {"binary": "/absolute/path/to/program", "args": ["--automation"]}}}}
// so the program must: (1) turn automation on exactly when "--automation" is among its
// arguments, (2) leave WEBKIT_INSPECTOR_SERVER alone (the framework unsets it and
// WEBKIT_INSPECTOR_HTTP_SERVER at run() unless automation is on, so that no remote inspector
// ever opens in normal use), and (3) need no other argument. The binary must be given by absolute
// path. Ending the session closes the window, so run() returns as after a user's close; the driver
// may also kill the program it started, so a test that checks the exit code starts the program
// through a wrapper that outlives the kill. tests/automation_demo.cpp and
// tests/automation_test.cpp beside this library show the whole road.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "veltro/base/bytes.h"
#include "veltro/base/result.h"
#include "veltro/json/value.h"
#include "veltro/webview/assets.h"
#include "veltro/webview/grant.h"
#include "veltro/webview/reply.h"

namespace veltro::webview {

struct WindowConfig {
  std::string label = "main";
  // A page path under the application scheme ("index.html"), never an outside address.
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  // Unset: the system places the window.
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = true;
  // The title bar: the system's own (visible), or one the page draws under a transparent or an
  // overlaid bar, with or without the title text. GTK 3 under the system's window frame can
  // draw only the visible bar with its title, so this layer keeps the two as the program asked
  // and honours neither; a Windows layer would.
  enum class TitleBarStyle { visible, transparent, overlay };
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  // The window's icon as an image file (PNG, say); empty for none. A file that does not load
  // leaves the window without an icon and logs a warning.
  Bytes icon;
};

struct Config {
  std::string identifier;    // reverse-domain: "io.example.app"
  std::string product_name;  // "Example"
  std::string version;       // "0.1.0"
  WindowConfig window;
  // The configured content security policy. The asset source puts it on its HTML responses; the
  // framework keeps it only so that programs can read it back.
  std::string content_security_policy;
  // The commands of the framework and its plugins that the window may call.
  ResolvedGrant grant;
  // Plugin settings by plugin name, each a JSON text ("updater" -> {"endpoints": [...], ...}).
  std::vector<std::pair<std::string, std::string>> plugin_settings;
  // The page. Required.
  std::shared_ptr<const AssetSource> assets;
  // The application scheme: the page's origin is "{scheme}://localhost".
  std::string scheme = "app";
};

// The body of a call: the parsed JSON arguments (an object from the page's bridge) or raw bytes.
using CallBody = std::variant<json::Value, Bytes>;

struct Invocation {
  std::string command;
  CallBody body;
  std::string window;  // the calling window's label
};

class App;

// Handles a program command on the window's thread. Returns false for a name it does not know;
// it then must not answer. Returning true hands the answer to `reply` (now or later).
using CommandHandler = std::function<bool(Invocation call, Reply reply, App& app)>;
// Runs once, on the window's thread, after the window exists and before the first call.
using SetupHook = std::function<Result<void>(App& app)>;
// Receives the framework's warnings (an icon that does not load, an address the system cannot
// open), one line each, on the window's thread. Unset: they go to standard error.
using WarningSink = std::function<void(std::string_view text)>;
// Serves the updater's commands ("check", "download", "install", "download_and_install"),
// already admitted; `call.command` is the bare name. Unset: where lib/updater is part of the
// build, "check" answers the offered release ({"version","notes","pub_date"} or null) and
// "download_and_install" checks, downloads, verifies and installs, both built on the plugin's
// settings; "download" and "install" (and all four without lib/updater) answer
// "Command {} not found". A program that holds releases to rules of its own (a signed manifest,
// one command at a time) gives its own; the framework runs whatever it is given.
using UpdaterCommands = std::function<void(Invocation call, Reply reply, App& app)>;

// A plugin to add to the builder, in the order the program wants them initialised.
struct Plugin {
  enum class Kind { shell, dialog, updater } kind;
  UpdaterCommands updater_commands;  // the updater's only
};
Plugin shell_plugin();
Plugin dialog_plugin();
Plugin updater_plugin(UpdaterCommands commands = {});

// The updater plugin's view of its settings (Config::plugin_settings["updater"]).
struct UpdaterSettings {
  std::string json;                    // the settings text as configured ("{}" when none)
  std::vector<std::string> endpoints;  // "endpoints", in order
  std::string pubkey;                  // "pubkey"
  std::string install_mode;            // "windows" -> "installMode"; "passive" when absent
};
// Reads the updater's settings text.
Result<UpdaterSettings> read_updater_settings(std::string_view json);

// The running application, as handed to the setup hook and the command handler. A cheap handle:
// copies share one application, and every member may be used from any thread (work for the
// window is carried to the window's thread). Once the window has closed, emit() fails.
class App {
 public:
  struct Shared;
  explicit App(std::shared_ptr<Shared> shared);

  // Delivers an event to every listener the page registered for `event`. `payload_json` is the
  // payload as a JSON text; the page's handler receives it parsed.
  Result<void> emit(std::string_view event, std::string payload_json) const;

  // Managed state registered with Builder::manage; null when none of that type was registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  const Config& config() const;
  // The updater's settings; nothing when the updater plugin was not added.
  const UpdaterSettings* updater() const;

  // The main window's label and title; set_title is carried to the window's thread.
  std::string window_label() const;
  void set_title(std::string title) const;

  // Runs `work` on the window's thread (at once when called there). Dropped once the window has
  // closed. Work that throws is reported to the warning sink; the exception goes no further.
  void run_on_window_thread(std::function<void()> work) const;

  // Ends the event loop as closing the window would.
  void exit() const;

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<Shared> shared_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  Builder& setup(SetupHook hook);
  Builder& on_command(CommandHandler handler);
  // Where the framework's warnings go, so that a program's own log and filter carry them.
  Builder& on_warning(WarningSink sink);
  // Allows WebDriver control (see the top of this file). Off by default.
  Builder& automation(bool allowed);

  // Opens the window and runs the event loop on the calling thread until the window closes.
  // Start-up failures (no display, no asset source, a plugin whose settings do not read, a
  // failed setup hook) come back as an error before or instead of the loop.
  Result<void> run(Config config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  // The application being assembled: what run() opens the window with.
  std::shared_ptr<App::Shared> app_;
};

}  // namespace veltro::webview
