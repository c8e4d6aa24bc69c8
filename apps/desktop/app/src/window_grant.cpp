#include "veltro/desktop/window_grant.h"

#include <initializer_list>
#include <string>

namespace veltro::desktop {

namespace {

struct Module {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
  int grants;  // how many permission sets name these commands
};

}  // namespace

webview::ResolvedGrant window_grant() {
  // What the core default set, "core:window:allow-set-title", "core:window:allow-start-dragging",
  // the dialog, shell and updater default sets and the event module's default set (again)
  // resolve to. Of the window module only reads, the maximize toggle, set_title and
  // start_dragging; no set_size, set_position, close and the like. Of the shell only open: never
  // execute, spawn, kill or stdin_write.
  const std::initializer_list<Module> modules = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", kFrameworkVersionCommand},
       1},
      {"dialog", {"message", "open", "save"}, 1},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 2},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       1},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "resolve_external_bin"},
       1},
      {"resources", {"close"}, 1},
      {"shell", {"open"}, 1},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
        "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible", "show_menu"},
       1},
      {"updater", {"check", "download", "download_and_install", "install"}, 1},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       1},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_title",
        "start_dragging",
        "theme",
        "title"},
       1},
  };

  const webview::CommandGrant main_window{
      webview::ExecutionContext::local, {std::string(kMainWindow)}, {}};
  webview::ResolvedGrant grant;
  for (const auto& module : modules) {
    for (const auto command : module.commands) {
      grant.emplace_back(
          "plugin:" + std::string(module.name) + "|" + std::string(command),
          std::vector<webview::CommandGrant>(static_cast<std::size_t>(module.grants), main_window));
    }
  }
  return grant;
}

}  // namespace veltro::desktop
