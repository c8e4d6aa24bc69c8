// The framework's own commands: the core modules app, event and window, and the shell, dialog and
// updater plugins. Each runs on the window's thread after admission.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "internal.h"
#include "veltro/json/writer.h"
#include "veltro/webview/shell_rule.h"

namespace veltro::webview {

// The version this framework reports to the page ("plugin:app|webview_version").
inline constexpr std::string_view kFrameworkVersion = "0.1.0";

// A refused address fails with the shell rule's format text before anything is launched.
Result<void> shell_open(std::string_view address) {
  if (!shell_may_open(address)) return fail(fmt::runtime(kShellRefusedFormat), address);
  // GIO picks the system's handler for the scheme and starts it with the address as one
  // argument; no shell ever sees the text.
  GError* error = nullptr;
  const std::string uri(address);
  // The error may be left null on failure, hence the fallback text; a set error is freed after its
  // message is copied.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("failed to open {}: {}", address, text);
  }
  return {};
}

namespace {

// Gives the text as a quoted JSON string literal, for replies whose value is a string.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The pointer points into args and is valid while args lives. It is nullptr for a missing key or a
// non-string, so callers treat a wrong type like a missing one.
const std::string* string_arg(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Only values of the unsigned kind count; negative and double kinds, and every other type, give
// nothing.
std::optional<std::uint64_t> unsigned_arg(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  if (v && v->kind() == json::Value::Kind::kUnsigned) return v->as_unsigned();
  return std::nullopt;
}

// False for a missing key or a non-bool value, so only a JSON true turns an option on.
bool bool_arg(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v && v->is_bool() && v->as_bool();
}

// ---- event ----

bool event_command(App& app, App::Shared& shared, std::string_view name, const json::Value& args,
                   const Reply& reply) {
  // The event name is checked before the command name, so an invalid name gets this answer and
  // true even for a command this module does not know.
  const auto* event = string_arg(args, "event");
  if (event == nullptr || !valid_event_name(*event)) {
    reply.error_text("invalid event name");
    return true;
  }
  if (name == "listen") {
    const auto callback = unsigned_arg(args, "handler");
    if (!callback) {
      reply.error_text("invalid args `handler` for command `listen`");
      return true;
    }
    // The answer is the new listener id as a bare JSON number; the bridge's listen maps it back to
    // its callback.
    reply.ok(fmt::format("{}", shared.events.listen(*event, *callback)));
    return true;
  }
  if (name == "unlisten") {
    const auto id = unsigned_arg(args, "eventId");
    // Ids beyond the 32-bit range cannot match a registered listener, so they are skipped. The
    // answer is null whether or not anything was removed.
    if (id && *id <= UINT32_MAX) shared.events.unlisten(*event, static_cast<std::uint32_t>(*id));
    reply.ok("null");
    return true;
  }
  if (name == "emit" || name == "emit_to") {
    // One window, one web view: every target is this one.
    const auto* payload = args.find("payload");
    // A missing payload is emitted as null; a present one is serialised again from the parsed
    // value.
    auto emitted = app.emit(*event, payload ? json::to_json(*payload) : std::string("null"));
    if (emitted) {
      reply.ok("null");
    } else {
      // The error's chain text becomes the page's rejection text.
      reply.error_text(emitted.error().chain());
    }
    return true;
  }
  return false;
}

// ---- app ----

bool app_command(App::Shared& shared, std::string_view name, const Reply& reply) {
  // Config strings go through quoted so the reply is valid JSON. The comma expression answers and
  // then yields true in one line, as in the branches below.
  if (name == "name") return reply.ok(quoted(shared.config.product_name)), true;
  if (name == "version") return reply.ok(quoted(shared.config.version)), true;
  if (name == "identifier") return reply.ok(quoted(shared.config.identifier)), true;
  if (name == "webview_version") return reply.ok(quoted(kFrameworkVersion)), true;
  if (name == "bundle_type") return reply.ok("null"), true;  // not run from an installer bundle
  if (name == "supports_multiple_windows") return reply.ok("false"), true;
  return false;
}

// ---- window ----

std::string size_json(int width, int height) {
  // Doubled braces are fmt's escape for literal braces: size_json(800, 600) gives
  // {"width":800,"height":600}.
  return fmt::format(R"({{"width":{},"height":{}}})", width, height);
}

std::string position_json(int x, int y) {
  return fmt::format(R"({{"x":{},"y":{}}})", x, y);
}

// Every rectangle is multiplied by the monitor's scale factor, so a 1920x1080 geometry at scale 2
// is reported as 3840x2160.
std::string monitor_json(GdkMonitor* monitor) {
  // A missing monitor answers JSON null. This happens for an unrealised window, or when GDK finds
  // no monitor.
  if (monitor == nullptr) return "null";
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK may give no model name; it is written as JSON null.
  const char* model = gdk_monitor_get_model(monitor);
  json::Writer w;
  w.begin_object().key("name");
  if (model) {
    w.string(model);
  } else {
    w.null();
  }
  w.key("size").raw(size_json(geometry.width * scale, geometry.height * scale));
  w.key("position").raw(position_json(geometry.x * scale, geometry.y * scale));
  w.key("workArea")
      .begin_object()
      .key("position")
      .raw(position_json(work.x * scale, work.y * scale))
      .key("size")
      .raw(size_json(work.width * scale, work.height * scale))
      .end_object();
  w.key("scaleFactor").number(static_cast<double>(scale)).end_object();
  return w.take();
}

// A physical-pixel coordinate from the page, in the display's own units: a JSON number whose
// quotient by `scale` is an int. Nothing for a missing value, another type or one out of range.
std::optional<int> device_coordinate(const json::Value& args, std::string_view key, int scale) {
  const auto* v = args.find(key);
  if (v == nullptr) return std::nullopt;
  double value = 0;
  switch (v->kind()) {
    case json::Value::Kind::kUnsigned:
      value = static_cast<double>(v->as_unsigned());
      break;
    case json::Value::Kind::kNegative:
      value = static_cast<double>(v->as_negative());
      break;
    case json::Value::Kind::kDouble:
      value = v->as_double();
      break;
    default:
      return std::nullopt;
  }
  // Dividing by the scale turns the page's physical pixels back into GDK's units, and a scale
  // below 1 counts as 1. For example, x = 3001 at scale 2 gives 1500.5, which the cast cuts to
  // 1500.
  const double scaled = value / std::max(scale, 1);
  // The comparison is false for NaN as well.
  if (!(scaled >= static_cast<double>(std::numeric_limits<int>::min()) &&
        scaled <= static_cast<double>(std::numeric_limits<int>::max()))) {
    return std::nullopt;
  }
  return static_cast<int>(scaled);
}

std::string coordinate_error(std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `monitor_from_point`: expected a coordinate "
      "within the display's range",
      key);
}

bool window_command(App::Shared& shared, std::string_view name, const json::Value& args,
                    const Reply& reply) {
  // Window commands name their target; there is one window.
  if (const auto* label = string_arg(args, "label");
      label != nullptr && *label != shared.config.window.label) {
    reply.error_text("window not found");
    return true;
  }
  // When no window exists, every window command answers "window not found".
  auto* widget = shared.window;
  if (widget == nullptr) {
    reply.error_text("window not found");
    return true;
  }
  auto* window = GTK_WINDOW(widget);
  auto* gdk_window = gtk_widget_get_window(widget);
  // Without a GDK window the state is empty, so minimised and fullscreen both read false.
  const auto state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
  // This factor turns GTK's sizes and positions into the physical pixels the page works in, and
  // every geometry answer below applies it.
  const int scale = gtk_widget_get_scale_factor(widget);
  auto* display = gtk_widget_get_display(widget);
  // flag returns void, so each use below is followed by ", true".
  auto flag = [&](bool b) { reply.ok(b ? "true" : "false"); };

  if (name == "title")
    return reply.ok(quoted(gtk_window_get_title(window) ? gtk_window_get_title(window) : "")), true;
  if (name == "set_title") {
    const auto* title = string_arg(args, "value");
    // The title is read from "value", or from "title" when "value" is missing or not a string.
    if (title == nullptr) title = string_arg(args, "title");
    if (title == nullptr)
      return reply.error_text("invalid args `value` for command `set_title`"), true;
    // GTK takes a C string: a NUL would cut the title short without a word.
    if (title->find('\0') != std::string::npos) {
      return reply.error_text(
                 "invalid args `value` for command `set_title`: the title contains a NUL "
                 "character"),
             true;
    }
    gtk_window_set_title(window, title->c_str());
    return reply.ok("null"), true;
  }
  if (name == "start_dragging") {
    auto* seat = gdk_display_get_default_seat(display);
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The move starts with button 1 at the pointer's screen position; with no pointer, it starts
    // at 0,0.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return reply.ok("null"), true;
  }
  if (name == "internal_toggle_maximize") {
    // The toggle only happens when the config allows maximising and the window is resizable.
    // Otherwise the call still answers null.
    if (shared.config.window.maximizable && gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    return reply.ok("null"), true;
  }
  if (name == "is_maximized") return flag(gtk_window_is_maximized(window)), true;
  if (name == "is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0), true;
  if (name == "is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0), true;
  if (name == "is_focused") return flag(gtk_window_is_active(window)), true;
  if (name == "is_decorated") return flag(gtk_window_get_decorated(window)), true;
  if (name == "is_resizable") return flag(gtk_window_get_resizable(window)), true;
  if (name == "is_maximizable") {
    // Uses the same condition as internal_toggle_maximize, so the answer agrees with what the
    // toggle will do.
    return flag(shared.config.window.maximizable && gtk_window_get_resizable(window)), true;
  }
  // Answered true without consulting the window.
  if (name == "is_minimizable") return flag(true), true;
  if (name == "is_closable") return flag(gtk_window_get_deletable(window)), true;
  if (name == "is_visible") return flag(gtk_widget_is_visible(widget)), true;
  if (name == "is_enabled") return flag(gtk_widget_is_sensitive(widget)), true;
  // Answered from shared.always_on_top, not read from GTK.
  if (name == "is_always_on_top") return flag(shared.always_on_top), true;
  if (name == "scale_factor") return reply.ok(fmt::format("{}", static_cast<double>(scale))), true;
  // The one window's label, as a one-element JSON array.
  if (name == "get_all_windows")
    return reply.ok(fmt::format("[{}]", quoted(shared.config.window.label))), true;
  if (name == "inner_size") {
    GtkAllocation a{};
    // The web view's allocation, so the size leaves out any decorations around the view.
    gtk_widget_get_allocation(GTK_WIDGET(shared.view), &a);
    return reply.ok(size_json(a.width * scale, a.height * scale)), true;
  }
  if (name == "outer_size") {
    int w = 0, h = 0;
    // Frame extents include the window manager's decorations. Before the window is realised, GTK's
    // own window size is used.
    if (gdk_window) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_window, &frame);
      w = frame.width;
      h = frame.height;
    } else {
      gtk_window_get_size(window, &w, &h);
    }
    return reply.ok(size_json(w * scale, h * scale)), true;
  }
  if (name == "inner_position") {
    int x = 0, y = 0;
    // Without a GDK window the position stays 0,0.
    if (gdk_window) gdk_window_get_origin(gdk_window, &x, &y);
    return reply.ok(position_json(x * scale, y * scale)), true;
  }
  if (name == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return reply.ok(position_json(x * scale, y * scale)), true;
  }
  if (name == "theme") {
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme_name, nullptr);
    // A theme whose name contains lowercase "dark" counts as dark even without the prefer-dark
    // setting. g_strrstr is case-sensitive, so a name with only "Dark" does not.
    if (theme_name && g_strrstr(theme_name, "dark")) dark = TRUE;
    g_free(theme_name);
    return reply.ok(dark ? R"("dark")" : R"("light")"), true;
  }
  if (name == "cursor_position") {
    auto* seat = gdk_display_get_default_seat(display);
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return reply.ok(position_json(x * scale, y * scale)), true;
  }
  if (name == "current_monitor") {
    // Needs a GDK window; an unrealised window answers null.
    return reply.ok(monitor_json(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                            : nullptr)),
           true;
  }
  if (name == "primary_monitor")
    return reply.ok(monitor_json(gdk_display_get_primary_monitor(display))), true;
  if (name == "available_monitors") {
    std::string list = "[";
    // Commas go only between entries, so no monitors gives [].
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      if (i > 0) list += ",";
      list += monitor_json(gdk_display_get_monitor(display, i));
    }
    return reply.ok(list + "]"), true;
  }
  if (name == "monitor_from_point") {
    // The page's numbers are checked before they become ints: a cast of 1e300 is undefined.
    const auto x = device_coordinate(args, "x", scale);
    if (!x) return reply.error_text(coordinate_error("x")), true;
    const auto y = device_coordinate(args, "y", scale);
    if (!y) return reply.error_text(coordinate_error("y")), true;
    // After the division by scale, the ints are in GDK's units as gdk_display_get_monitor_at_point
    // takes them.
    return reply.ok(monitor_json(gdk_display_get_monitor_at_point(display, *x, *y))), true;
  }
  return false;
}

// ---- dialog ----

struct DialogCall {
  // A heap copy of the reply that outlives this call, so the response handler can answer later.
  // The destroy notify passed with the signal deletes it.
  Reply reply;
};

// A missing or unknown kind falls back to info.
GtkMessageType message_type(const std::string* kind) {
  if (kind == nullptr) return GTK_MESSAGE_INFO;
  if (*kind == "warning") return GTK_MESSAGE_WARNING;
  if (*kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void message_dialog(App::Shared& shared, const json::Value& args, const Reply& reply) {
  const auto* message = string_arg(args, "message");
  if (message == nullptr) {
    reply.error_text("invalid args `message` for command `message`");
    return;
  }
  const auto* ok_label = string_arg(args, "okButtonLabel");
  const auto* cancel_label = string_arg(args, "cancelButtonLabel");
  const auto* buttons = string_arg(args, "buttons");
  // Cancel is shown for any cancel label, or for any buttons value other than "Ok". The bridge's
  // confirm sends "OkCancel" and gets true only for OK.
  const bool with_cancel = cancel_label != nullptr || (buttons && *buttons != "Ok");
  // Passing the message through "%s" keeps percent signs in it from being read as format
  // directives.
  auto* dialog = gtk_message_dialog_new(GTK_WINDOW(shared.window), GTK_DIALOG_MODAL,
                                        message_type(string_arg(args, "kind")), GTK_BUTTONS_NONE,
                                        "%s", message->c_str());
  if (const auto* title = string_arg(args, "title")) {
    gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  }
  if (with_cancel) {
    // Cancel is added before OK, so it comes first in the button row.
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label ? cancel_label->c_str() : "Cancel",
                          GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label ? ok_label->c_str() : "OK", GTK_RESPONSE_OK);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        // Any response other than OK answers false, including closing the box without pressing a
        // button.
        static_cast<DialogCall*>(p)->reply.ok(response == GTK_RESPONSE_OK ? "true" : "false");
        // Destroying the dialog drops its signal handlers, which runs the destroy notify and frees
        // the DialogCall.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new DialogCall{reply}, [](gpointer p, GClosure*) { delete static_cast<DialogCall*>(p); },
      GConnectFlags{});
  // No nested loop runs here: the command returns at once, and the page's promise settles in the
  // response handler.
  gtk_widget_show_all(dialog);
}

void file_dialog(App::Shared& shared, const json::Value& args, bool save, const Reply& reply) {
  const auto* options = args.find("options");
  // When options is missing or not an object, an empty object is used, so every lookup below just
  // finds nothing.
  const json::Value empty = json::Value::object({});
  const auto& o = options && options->is_object() ? *options : empty;
  // Directory and multiple only apply to open; a save always picks one file.
  const bool directory = !save && bool_arg(o, "directory");
  const bool multiple = !save && bool_arg(o, "multiple");
  const auto* title = string_arg(o, "title");
  auto* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : (save ? "Save" : "Open"), GTK_WINDOW(shared.window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  auto* file_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(file_chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
  if (const auto* path = string_arg(o, "defaultPath")) {
    // A defaultPath that names a directory opens there. Any other path only matters for save,
    // where /tmp/out.txt gives folder /tmp and the suggested name out.txt.
    if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(file_chooser, path->c_str());
    } else if (save) {
      gchar* base = g_path_get_basename(path->c_str());
      gchar* dir = g_path_get_dirname(path->c_str());
      // The folder is set only when it exists; the name is suggested either way.
      if (g_file_test(dir, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(file_chooser, dir);
      gtk_file_chooser_set_current_name(file_chooser, base);
      g_free(base);
      g_free(dir);
    }
  }
  if (const auto* filters = o.find("filters"); filters && filters->is_array()) {
    for (const auto& f : filters->as_array()) {
      const auto* extensions = f.find("extensions");
      // Filters without an extensions array are skipped. Non-string extensions are skipped too,
      // but their filter is still added.
      if (!extensions || !extensions->is_array()) continue;
      auto* filter = gtk_file_filter_new();
      if (const auto* name = string_arg(f, "name")) gtk_file_filter_set_name(filter, name->c_str());
      for (const auto& e : extensions->as_array()) {
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, fmt::format("*.{}", e.as_string()).c_str());
      }
      gtk_file_chooser_add_filter(file_chooser, filter);
    }
  }
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        const auto& r = static_cast<DialogCall*>(p)->reply;
        // Cancelling or closing the chooser answers null.
        if (response != GTK_RESPONSE_ACCEPT) {
          r.ok("null");
        } else {
          auto* c = GTK_FILE_CHOOSER(d);
          // In single mode the first file name is written as a bare string; in multiple mode all
          // names are written as an array.
          const bool many = gtk_file_chooser_get_select_multiple(c);
          json::Writer w;
          if (many) w.begin_array();
          GSList* files = gtk_file_chooser_get_filenames(c);
          for (GSList* f = files; f; f = f->next) {
            w.string(static_cast<const char*>(f->data));
            if (!many) break;
          }
          if (many) w.end_array();
          g_slist_free_full(files, g_free);
          // When single mode wrote nothing, the answer is null rather than empty text.
          r.ok(w.text().empty() ? std::string("null") : w.take());
        }
        // The unref drops the reference from gtk_file_chooser_native_new, which frees the chooser
        // together with its handler data.
        g_object_unref(d);
      }),
      new DialogCall{reply}, [](gpointer p, GClosure*) { delete static_cast<DialogCall*>(p); },
      GConnectFlags{});
  // The call returns at once; the reply is sent from the response handler.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool dialog_command(App::Shared& shared, std::string_view name, const json::Value& args,
                    const Reply& reply) {
  if (name == "message") return message_dialog(shared, args, reply), true;
  if (name == "open") return file_dialog(shared, args, false, reply), true;
  if (name == "save") return file_dialog(shared, args, true, reply), true;
  return false;
}

// ---- shell ----

bool shell_command(std::string_view name, const json::Value& args, const Reply& reply) {
  if (name != "open") return false;
  const auto* path = string_arg(args, "path");
  if (path == nullptr) return reply.error_text("invalid args `path` for command `open`"), true;
  // A "with" of null counts as absent. Any other value refuses the call with the shell rule's text
  // for the path.
  if (const auto* with = args.find("with"); with != nullptr && !with->is_null()) {
    // Naming the program that opens the address is not offered: it would let the page pick any
    // program on the machine.
    return reply.error_text(fmt::format(fmt::runtime(kShellRefusedFormat), *path)), true;
  }
  auto opened = shell_open(*path);
  if (opened) {
    reply.ok("null");
  } else {
    reply.error_text(opened.error().chain());
  }
  return true;
}

// Gives the first plugin of that kind, or nullptr. The pointer stays valid only while
// shared.plugins is unchanged.
const Plugin* find_plugin(const App::Shared& shared, Plugin::Kind kind) {
  for (const auto& p : shared.plugins) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

}  // namespace

bool run_plugin_command(App& app, App::Shared& shared, std::string_view module,
                        std::string_view name, const json::Value& args, const Reply& reply) {
  // The event, app and window modules always run. Shell, dialog and updater need their plugin in
  // the config; without it the call gives false and is answered as not found.
  if (module == "event") return event_command(app, shared, name, args, reply);
  if (module == "app") return app_command(shared, name, reply);
  if (module == "window") return window_command(shared, name, args, reply);
  if (module == "shell") {
    // With the && a missing plugin and an unknown name both give false.
    return shared.has_plugin(Plugin::Kind::shell) && shell_command(name, args, reply);
  }
  if (module == "dialog") {
    return shared.has_plugin(Plugin::Kind::dialog) && dialog_command(shared, name, args, reply);
  }
  if (module == "updater") {
    const auto* updater = find_plugin(shared, Plugin::Kind::updater);
    if (updater == nullptr) return false;
    // Only these four names reach the updater commands; any other name gives false.
    if (name != "check" && name != "download" && name != "install" &&
        name != "download_and_install") {
      return false;
    }
    // Commands set on the plugin entry win. Otherwise the built-in set is used when the framework
    // is built with the updater, and without either the call counts as not found.
    auto commands = updater->updater_commands;
#ifdef VELTRO_WEBVIEW_HAS_UPDATER
    if (!commands) commands = default_updater_commands();
#endif
    if (!commands) return false;
    // The commands get the name, the args and the window's label, and answer through reply
    // themselves.
    commands(Invocation{std::string(name), args, shared.config.window.label}, reply, app);
    return true;
  }
  return false;
}

}  // namespace veltro::webview
