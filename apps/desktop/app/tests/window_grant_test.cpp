/*
 * Checks the grant table for the main window: it has 107 plugin command keys, each admitted only
 * for local pages of the window "main", with fixed counts per module and sorted keys. It also
 * checks that webview::admits accepts or refuses by exact key, exact window label and execution
 * context.
 */
#include "veltro/desktop/window_grant.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace veltro::desktop {
namespace {

using webview::ExecutionContext;

TEST(WindowGrant, HundredAndSevenKeysForTheMainWindowsLocalPages) {
  const auto grant = window_grant();
  EXPECT_EQ(grant.size(), 107u);
  std::set<std::string> keys;
  std::map<std::string, int> by_module;
  for (const auto& [key, grants] : grant) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(keys.insert(key).second) << "duplicate";
    // ASSERT ends the whole test, not just this key, because the substr below relies on the prefix
    // and the bar.
    ASSERT_TRUE(key.starts_with("plugin:"));
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos);
    // 7 is the length of "plugin:", so "plugin:window|set_title" (bar at 13) yields module
    // "window".
    const std::string module = key.substr(7, bar - 7);
    ++by_module[module];
    // Each event key carries two grants; every other key carries one.
    EXPECT_EQ(grants.size(), module == "event" ? 2u : 1u);
    for (const auto& g : grants) {
      EXPECT_EQ(g.context, ExecutionContext::local);
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
    }
  }
  // These counts add up to the 107 expected above (8+3+4+5+22+9+1+1+16+4+4+30).
  const std::map<std::string, int> expected = {{"app", 8},       {"dialog", 3},  {"event", 4},
                                               {"image", 5},     {"menu", 22},   {"path", 9},
                                               {"resources", 1}, {"shell", 1},   {"tray", 16},
                                               {"updater", 4},   {"webview", 4}, {"window", 30}};
  EXPECT_EQ(by_module, expected);
  // is_sorted with < would allow equal neighbours, but the duplicate check above has already
  // rejected those, so the keys must be strictly increasing.
  EXPECT_TRUE(std::is_sorted(grant.begin(), grant.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST(WindowGrant, AdmitsAndRefusesByKeyWindowAndOrigin) {
  const auto grant = window_grant();
  struct Case {
    std::string_view key;
    std::string_view window;
    ExecutionContext context;
    bool admitted;
  };
  const auto local = ExecutionContext::local;
  // The refusals show that matching is exact. A different letter case in the window label or
  // module fails, as do a trailing space in the key, an empty window, a remote context, and a
  // command absent from the table.
  const Case cases[] = {
      {"plugin:window|set_title", "main", local, true},
      {"plugin:window|start_dragging", "main", local, true},
      {"plugin:window|internal_toggle_maximize", "main", local, true},
      {"plugin:window|inner_size", "main", local, true},
      {"plugin:window|set_size", "main", local, false},
      {"plugin:window|set_position", "main", local, false},
      {"plugin:window|close", "main", local, false},
      {"plugin:window|minimize", "main", local, false},
      {"plugin:window|set_decorations", "main", local, false},
      {"plugin:shell|open", "main", local, true},
      {"plugin:shell|execute", "main", local, false},
      {"plugin:shell|spawn", "main", local, false},
      {"plugin:shell|kill", "main", local, false},
      {"plugin:shell|stdin_write", "main", local, false},
      {"plugin:updater|check", "main", local, true},
      {"plugin:updater|download", "main", local, true},
      {"plugin:updater|install", "main", local, true},
      {"plugin:updater|download_and_install", "main", local, true},
      {"plugin:event|listen", "main", local, true},
      {"plugin:event|unlisten", "main", local, true},
      {"plugin:dialog|message", "main", local, true},
      {"plugin:dialog|ask", "main", local, false},
      {"plugin:app|version", "main", local, true},
      {"plugin:app|app_hide", "main", local, false},
      {"plugin:webview|create_webview_window", "main", local, false},
      {"plugin:event|listen", "other", local, false},
      {"plugin:event|listen", "main2", local, false},
      {"plugin:event|listen", "Main", local, false},
      {"plugin:event|listen", "main", ExecutionContext::remote, false},
      {"plugin:window|set_title", "", local, false},
      {"vpn_status", "main", local, false},  // the program's own: not in this table
      {"plugin:Window|set_title", "main", local, false},
      {"plugin:window|set_title ", "main", local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.window));
    EXPECT_EQ(webview::admits(grant, c.key, c.window, "main", c.context), c.admitted);
  }
  // The refusal text quotes the command key in full.
  EXPECT_EQ(webview::not_allowed_message("plugin:window|set_size"),
            "Command plugin:window|set_size not allowed by ACL");
}

}  // namespace
}  // namespace veltro::desktop
