// A real window under X (a private Xvfb when there is no display): the page is served from an
// AssetSource, calls the program through the injected bridge and receives an event.
#include <glib.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display.h"
#include "veltro/json/cursor.h"
#include "veltro/json/writer.h"
#include "veltro/webview/app.h"

namespace veltro::webview {
namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<script type="module" src="/app.js"></script></head><body><p>window test</p></body></html>)";

// Everything the page learns is sent back with "report" so the test can look at it.
constexpr std::string_view kScript = R"JS(
const bridge = window.__VELTRO_BRIDGE__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const results = {};
results.typeofBridge = typeof bridge;
results.echo = await settle(bridge.invoke("echo", { text: "héllo \"quoted\"", n: [1, 2] }));
results.unknown = await settle(bridge.invoke("no_such_command", {}));
results.refused = await settle(bridge.invoke("plugin:window|set_size", { value: {} }));
results.notFound = await settle(bridge.invoke("plugin:tray|new", {}));
results.title = await settle(bridge.invoke("plugin:app|name", {}));
results.frameworkVersion = await settle(bridge.invoke("plugin:app|webview_version", {}));
results.download = await settle(bridge.invoke("plugin:updater|download", {}));
results.late = await settle(bridge.invoke("answer_later", {}));
results.dropped = await settle(bridge.invoke("drop_reply", {}));
// A sub-frame of our own origin gets no bridge and cannot call through the handler directly.
const frame = document.createElement("iframe");
frame.src = "/frame.html";
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
results.frameBridge = typeof frame.contentWindow.__VELTRO_BRIDGE__;
results.frameCall = await settle(frame.contentWindow.webkit.messageHandlers.veltroIpc.postMessage(
    JSON.stringify({ token: "guess", cmd: "echo", args: {} })));
// No new windows; no navigation away from the application scheme.
results.opened = window.open("/index.html") === null;
const link = document.createElement("a");
link.href = "file:///etc/hostname";
document.body.appendChild(link);
link.click();
await new Promise((resolve) => setTimeout(resolve, 300));
results.stayed = location.href;
const id = await bridge.listen("test://ping", (payload) => {
  bridge.invoke("report", { results, payload });
});
results.listenId = id;
await bridge.invoke("ready", {});
)JS";

class TestAssets : public AssetSource {
 public:
  HttpResponse serve(std::string_view path) const override {
    ++const_cast<TestAssets*>(this)->requests[std::string(path)];
    if (path == "/" || path == "/index.html") {
      return {200,
              {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Security-Policy", "default-src 'self'"},
               {"X-Content-Type-Options", "nosniff"}},
              std::string(kPage)};
    }
    if (path == "/frame.html") {
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><p>frame</p>"};
    }
    if (path == "/app.js") {
      return {200,
              {{"Content-Type", "text/javascript; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}},
              std::string(kScript)};
    }
    return {404, {{"Content-Type", "text/plain"}}, "not found"};
  }
  std::map<std::string, int> requests;
};

Config test_config(std::shared_ptr<const AssetSource> assets) {
  Config config;
  config.identifier = "io.example.webview-test";
  config.product_name = "Webview Test";
  config.version = "1.2.3";
  config.window.title = "window test";
  config.window.width = 640;
  config.window.height = 480;
  config.grant = {{"plugin:event|listen", {{ExecutionContext::local, {"main"}, {}}}},
                  {"plugin:event|unlisten", {{ExecutionContext::local, {"main"}, {}}}},
                  {"plugin:app|name", {{ExecutionContext::local, {"main"}, {}}}},
                  {"plugin:app|webview_version", {{ExecutionContext::local, {"main"}, {}}}},
                  {"plugin:updater|download", {{ExecutionContext::local, {"main"}, {}}}},
                  {"plugin:tray|new", {{ExecutionContext::local, {"main"}, {}}}}};
  config.assets = std::move(assets);
  return config;
}

TEST(Window, PageCallsTheProgramAndReceivesAnEvent) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  auto assets = std::make_shared<TestAssets>();
  std::string report;
  std::string echoed_window;
  bool timed_out = false;
  bool setup_ran = false;

  Builder builder;
  builder.plugin(shell_plugin()).plugin(dialog_plugin()).plugin(updater_plugin());
  builder.manage(std::make_shared<std::string>("state"));
  builder.setup([&](App& app) -> Result<void> {
    setup_ran = true;
    EXPECT_EQ(*app.state<std::string>(), "state");
    EXPECT_EQ(app.state<int>(), nullptr);
    // A page that never reports must not hang the test.
    g_timeout_add_seconds(
        30,
        [](gpointer p) -> gboolean {
          auto* pair = static_cast<std::pair<App, bool*>*>(p);
          *pair->second = true;
          pair->first.exit();
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<App, bool*>(app, &timed_out));
    return {};
  });
  builder.on_command([&](Invocation call, Reply reply, App& app) {
    if (call.command == "echo") {
      echoed_window = call.window;
      reply.ok(json::to_json(std::get<json::Value>(call.body)));
    } else if (call.command == "answer_later") {
      // Answered from another thread, after the handler returned.
      std::thread([reply] { reply.ok("\"later\""); }).detach();
    } else if (call.command == "drop_reply") {
      // The handler keeps nothing: the call must still end.
    } else if (call.command == "ready") {
      reply.ok("null");
      EXPECT_TRUE(app.emit("test://ping", R"({"n":1,"text":"</script><b>"})"));
      EXPECT_FALSE(app.emit("bad name", "1"));
      EXPECT_FALSE(app.emit("test://ping", "{not json"));
    } else if (call.command == "report") {
      report = json::to_json(std::get<json::Value>(call.body));
      reply.ok("null");
      app.exit();
    } else {
      return false;
    }
    return true;
  });
  auto ran = builder.run(test_config(assets));
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_TRUE(setup_ran);
  ASSERT_FALSE(timed_out) << "the page never reported; requests: " << assets->requests.size();
  EXPECT_EQ(echoed_window, "main");

  auto parsed = json::parse_value(report);
  ASSERT_TRUE(parsed) << report;
  const auto* results = parsed->find("results");
  ASSERT_NE(results, nullptr) << report;
  auto field = [&](std::string_view key) { return json::to_json(*results->find(key)); };
  EXPECT_EQ(field("typeofBridge"), R"("object")");
  EXPECT_EQ(field("echo"), R"({"ok":{"text":"héllo \"quoted\"","n":[1,2]}})");
  EXPECT_EQ(field("unknown"), R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(field("refused"), R"({"err":"Command plugin:window|set_size not allowed by ACL"})");
  EXPECT_EQ(field("notFound"), R"({"err":"Command plugin:tray|new not found"})");
  EXPECT_EQ(field("title"), R"({"ok":"Webview Test"})");
  EXPECT_EQ(field("frameworkVersion"), R"({"ok":"0.1.0"})");
  EXPECT_EQ(field("download"), R"({"err":"Command plugin:updater|download not found"})");
  EXPECT_EQ(field("late"), R"({"ok":"later"})");
  EXPECT_EQ(field("dropped"), R"({"err":"the command ended without an answer"})");
  EXPECT_EQ(field("listenId"), "1");
  EXPECT_EQ(field("frameBridge"), R"("undefined")");
  EXPECT_EQ(field("frameCall"),
            R"({"ok":"{\"ok\":false,\"error\":\"the caller is not this program's page\"}"})");
  EXPECT_EQ(field("opened"), "true");
  EXPECT_EQ(field("stayed"), R"("app://localhost/index.html")");
  EXPECT_EQ(json::to_json(*parsed->find("payload")), R"({"n":1,"text":"</script><b>"})");
}

TEST(Window, StartWithoutAssetsFails) {
  Builder builder;
  Config config;
  auto ran = builder.run(std::move(config));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "no asset source for the page");
}

}  // namespace
}  // namespace veltro::webview
