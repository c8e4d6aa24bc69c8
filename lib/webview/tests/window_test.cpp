// A real window under X (a private Xvfb when there is no display): the page is served from an
// AssetSource, calls the program through the injected bridge and receives an event.
#include <glib.h>
#include <gtk/gtk.h>

#include <glib/gstdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "display.h"
#include "veltro/json/cursor.h"
#include "veltro/json/writer.h"
#include "veltro/webview/app.h"

namespace veltro::webview {
namespace {

// The page served at "/": its inline script would set window.inlineRan, but the
// Content-Security-Policy sent with this page (default-src 'self', no 'unsafe-inline') blocks
// inline scripts, so the test expects inlineRan to be false. The module /app.js carries the test's
// script.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<script>window.inlineRan = true;</script>
<script type="module" src="/app.js"></script></head><body><p>window test</p></body></html>)";

// Shared by the page scripts: every result goes back to the program with "report".
constexpr std::string_view kPrelude = R"JS(
const bridge = window.__VELTRO_BRIDGE__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Waits for what the program sends; gives up (and the page reports what it has) only after a
// minute, which only a hang reaches.
const until = async (done) => {
  const end = Date.now() + 60000;
  while (!done() && Date.now() < end) await sleep(10);
};
const results = {};
)JS";

constexpr std::string_view kCallsScript = R"JS(
results.typeofBridge = typeof bridge;
results.inlineRan = window.inlineRan === true;
results.echo = await settle(bridge.invoke("echo", { text: "héllo \"quoted\"", n: [1, 2] }));
results.unknown = await settle(bridge.invoke("no_such_command", {}));
results.refused = await settle(bridge.invoke("plugin:window|set_size", { value: {} }));
results.notFound = await settle(bridge.invoke("plugin:tray|new", {}));
results.title = await settle(bridge.invoke("plugin:app|name", {}));
results.frameworkVersion = await settle(bridge.invoke("plugin:app|webview_version", {}));
results.download = await settle(bridge.invoke("plugin:updater|download", {}));
results.late = await settle(bridge.invoke("answer_later", {}));
results.dropped = await settle(bridge.invoke("drop_reply", {}));
results.malformed = await settle(bridge.invoke("answer_malformed", {}));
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
await sleep(300);
results.stayed = location.href;
// Responses carry exactly the source's status and headers.
const data = await fetch("/data.json");
results.data = { status: data.status, type: data.headers.get("content-type"),
                 extra: data.headers.get("x-test"), body: await data.json() };
const broken = await fetch("/broken");
results.broken = { status: broken.status, body: await broken.text() };
// A source that throws answers 500 with its text; the window stays.
const thrownAsset = await fetch("/throws");
results.thrownAsset = { status: thrownAsset.status, type: thrownAsset.headers.get("content-type"),
                        body: await thrownAsset.text() };
const thrownOtherAsset = await fetch("/throws-other");
results.thrownOtherAsset = { status: thrownOtherAsset.status, body: await thrownOtherAsset.text() };
// Our scheme under another host is not our page: the source never sees the request.
await fetch("app://elsewhere/other-host.json", { mode: "no-cors" }).catch(() => null);
// Commands that throw are answered with the exception's text.
results.thrown = await settle(bridge.invoke("throw_error", {}));
results.thrownOther = await settle(bridge.invoke("throw_other", {}));
// A call above the size bound is refused unread; one far larger than any signed manifest
// arrives whole.
results.tooLarge = await settle(bridge.invoke("count", { text: "x".repeat(4 * 1024 * 1024) }));
results.large = await settle(bridge.invoke("count", { text: "x".repeat(256 * 1024) }));
results.elsewhere = await settle(fetch("http://127.0.0.1:9/").then(() => "fetched", () => "blocked"));
const id = await bridge.listen("test://ping", (payload) => {
  bridge.invoke("report", { results, payload });
});
results.listenId = id;
await bridge.invoke("ready", {});
)JS";

constexpr std::string_view kEventsScript = R"JS(
if (await bridge.invoke("load", {}) > 1) {
  // After the reload: this document's first callback has the number an old listener of
  // "test://tick" had. The framework must have forgotten that listener, or the stale event
  // lands in this handler.
  const got = [];
  await bridge.listen("test://fresh", (p) => got.push(p));
  await bridge.invoke("emit_after_reload", {});
  await until(() => got.includes("fresh"));
  await sleep(100);
  await bridge.invoke("report", { results: { afterReload: got } });
  throw "reported";  // ends this module: the rest is the first document's
}
const a = [], b = [];
const idA = await bridge.listen("test://tick", (p) => a.push(p));
const idB = await bridge.listen("test://tick", (p) => b.push(p));
await bridge.listen("test://other", (p) => a.push("other"));
await bridge.invoke("burst", { n: 5 });
await until(() => a.length >= 5 && b.length >= 5);
results.unlistenB = await settle(bridge.unlisten("test://tick", idB));
results.unlistenUnknown = await settle(bridge.unlisten("test://tick", 9999));
results.unlistenAgain = await settle(bridge.unlisten("test://tick", idB));
await bridge.invoke("burst", { n: 2 });
results.pageEmit = await settle(bridge.invoke("plugin:event|emit", { event: "test://tick", payload: { from: "page" } }));
results.badName = await settle(bridge.invoke("plugin:event|listen", { event: "bad name", handler: 1 }));
await until(() => a.length >= 8);
await sleep(200);
results.a = a;
results.b = b;
results.ids = [idA, idB];
await bridge.invoke("stash", { results });
location.reload();
)JS";

// Answers the page's requests from fixed responses chosen by exact path, with no query handling.
// Any path not listed is recorded and answered 500, so a test can check which requests reached the
// source.
class TestAssets : public AssetSource {
 public:
  // The prelude comes first, so every page script can use bridge, settle, sleep, until and results
  // without declaring them.
  explicit TestAssets(std::string_view script)
      : script_(std::string(kPrelude) + std::string(script)) {}

  HttpResponse serve(std::string_view path) const override {
    if (path == "/" || path == "/index.html") {
      // connect-src lets the page ask our scheme under another host, which the framework must
      // refuse itself.
      return {200,
              {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Security-Policy", "default-src 'self'; connect-src 'self' app:"},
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
              script_};
    }
    if (path == "/data.json") {
      return {200, {{"Content-Type", "application/json"}, {"X-Test", "one"}}, R"({"k":[1]})"};
    }
    // The test expects this to reach the page as a 500 with text/plain and the exception's message
    // as the body.
    if (path == "/throws") throw std::runtime_error("the source failed");
    if (path == "/throws-other") throw 42;  // no std::exception: must not reach WebKit either
    {
      // The lock covers only the append. That lets serve and unknown() reach the list from
      // different threads.
      std::lock_guard lock(mutex_);
      unknown_.emplace_back(path);
    }
    // Status and body match what the page's "broken" fetch is expected to read.
    return {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "no such file"};
  }

  // The paths asked for that name no file.
  std::vector<std::string> unknown() const {
    // The list is returned by value while the lock is held, so the caller gets a snapshot that
    // later requests do not change.
    std::lock_guard lock(mutex_);
    return unknown_;
  }

 private:
  std::string script_;
  // Both are mutable because serve is const and still has to record paths.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> unknown_;
};

// Builds the configuration every window test uses: the product name, version and identifier are
// what the app plugin is expected to answer, and 640×480 is what inner_size is expected to return.
// Only the listed commands are granted. plugin:window|set_size is left out, so it is refused by
// ACL. tray|new and updater|download are granted, yet the test expects "not found", so a grant
// does not make a command exist.
Config test_config(std::string_view script) {
  Config config;
  config.identifier = "io.example.webview-test";
  config.product_name = "Webview Test";
  config.version = "1.2.3";
  config.window.title = "window test";
  config.window.width = 640;
  config.window.height = 480;
  // One grant for the local execution context and the window labelled "main"; its third member is
  // left empty.
  const CommandGrant main{ExecutionContext::local, {"main"}, {}};
  for (std::string_view key : {"plugin:event|listen",
                               "plugin:event|unlisten",
                               "plugin:event|emit",
                               "plugin:app|name",
                               "plugin:app|webview_version",
                               "plugin:updater|download",
                               "plugin:tray|new",
                               "plugin:shell|open",
                               "plugin:window|set_title",
                               "plugin:window|title",
                               "plugin:window|is_resizable",
                               "plugin:window|get_all_windows",
                               "plugin:window|inner_size",
                               "plugin:window|scale_factor",
                               "plugin:app|version",
                               "plugin:app|identifier",
                               "plugin:dialog|message",
                               "plugin:dialog|save",
                               "plugin:window|monitor_from_point",
                               "plugin:updater|check"}) {
    config.grant.push_back({std::string(key), {main}});
  }
  // Held through a shared pointer so that run_page can keep a handle to the source after config
  // has been moved into run().
  config.assets = std::make_shared<TestAssets>(script);
  return config;
}

// A field of the report's results as JSON text; "absent" when the page set none.
std::string result_field(const json::Value& results, std::string_view key) {
  // find gives null for a missing key. That case becomes "absent", so a missing result shows up as
  // a mismatch in EXPECT_EQ rather than a crash.
  const auto* v = results.find(key);
  return v ? json::to_json(*v) : std::string("absent");
}

// Runs the window with `script` as the page's module until the page has reported and every
// dialog in `dialog_responses` has been answered, in order, as a user would (or two minutes pass,
// which only a hang reaches); the program's commands are `handler`'s, "report" is the test's.
// Gives the report. The updater plugin runs `updater` in place of its own commands when one is
// given; `assets`, when given, receives the page's source.
std::string run_page(std::string_view script, CommandHandler handler,
                     std::vector<gint> dialog_responses = {}, UpdaterCommands updater = {},
                     std::shared_ptr<const TestAssets>* assets = nullptr) {
  // Shared with the two GLib callbacks through &run. It lives on run_page's stack, so both sources
  // must be gone before run_page returns; that is why the removal loop after builder.run exists.
  struct Run {
    // Answered front first: the first visible dialog gets dialogs[0].
    std::vector<gint> dialogs;  // the answers still to give
    bool reported = false;
    bool timed_out = false;
    // Empty until setup fills it. Both timers are added only in setup, after this is set, so their
    // callbacks can call exit.
    std::optional<App> app;
    // The two sources below; 0 once a source has ended. Both go with the run, so that neither
    // fires into a later test of this process.
    guint hang_timer = 0;
    guint dialog_poller = 0;
    // The run ends once both have happened, whichever comes last.
    void end_when_done() {
      // Called from both the report handler and the dialog poller. Whichever of the two conditions
      // comes true last triggers the exit.
      if (reported && dialogs.empty()) app->exit();
    }
  } run;
  run.dialogs = std::move(dialog_responses);
  std::string report;
  Builder builder;
  // The shell, dialog and updater plugins are installed for every run. The updater plugin gets the
  // test's commands; an empty UpdaterCommands leaves it its own.
  builder.plugin(shell_plugin()).plugin(dialog_plugin()).plugin(updater_plugin(std::move(updater)));
  builder.setup([&](App& app) -> Result<void> {
    run.app = app;
    // A page that never reports, or a dialog that never shows, must not hang the test.
    run.hang_timer = g_timeout_add_seconds(
        120,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Run*>(p);
          self->timed_out = true;
          self->hang_timer = 0;
          self->app->exit();
          return G_SOURCE_REMOVE;
        },
        &run);
    // Every 50 ms, answers at most one visible dialog per tick. It removes itself once no answers
    // remain, on the tick after the last one is given.
    run.dialog_poller = g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Run*>(p);
          if (self->dialogs.empty()) {
            self->dialog_poller = 0;
            return G_SOURCE_REMOVE;
          }
          // gtk_window_list_toplevels returns a new list that the caller frees with g_list_free;
          // the windows in it are not referenced.
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w != nullptr; w = w->next) {
            if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
              // Emits the dialog's response as if the user had pressed that button. The answer is
              // then dropped from the queue, and the break keeps it to one dialog per tick.
              gtk_dialog_response(GTK_DIALOG(w->data), self->dialogs.front());
              self->dialogs.erase(self->dialogs.begin());
              break;
            }
          }
          g_list_free(windows);
          // Checked after every tick. If the report came first, the run ends as soon as the last
          // answer has been given.
          self->end_when_done();
          return G_SOURCE_CONTINUE;
        },
        &run);
    return {};
  });
  // "report" is taken here, before the test's handler sees it. The body is stored as JSON text,
  // and reply.ok is sent before the exit so the page's invoke resolves.
  builder.on_command([&](Invocation call, Reply reply, App& app) {
    if (call.command == "report") {
      report = json::to_json(std::get<json::Value>(call.body));
      reply.ok("null");
      run.reported = true;
      run.end_when_done();
      return true;
    }
    // Everything else goes to the test's handler. A false return is what the calls test expects to
    // surface as "Command … not found".
    return handler(std::move(call), std::move(reply), app);
  });
  auto config = test_config(script);
  // Taken before config is moved into run(); the cast restores the concrete type so that unknown()
  // is reachable.
  if (assets != nullptr) *assets = std::static_pointer_cast<const TestAssets>(config.assets);
  // Blocks while the window runs; it returns once app.exit has ended the loop.
  auto ran = builder.run(std::move(config));
  // Removes whichever source is still live, so neither can fire into a destroyed Run or into a
  // later test of this process.
  for (guint source : {run.hang_timer, run.dialog_poller}) {
    if (source != 0) g_source_remove(source);
  }
  EXPECT_TRUE(ran) << ran.error().chain();
  // The failure message tells apart a page that never reported from a dialog that never appeared.
  EXPECT_FALSE(run.timed_out) << (run.reported ? "a dialog never showed"
                                               : "the page never reported");
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs.size() << " dialogs never showed";
  return report;
}

TEST(Window, PageCallsTheProgramThroughTheBridge) {
  // Skips the test when no X display can be had.
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  // Set before this process's first web context, as a user's shell might: without automation
  // WebKit must open no remote inspector (it reads these once, when it starts).
  const int inspector_port = testing::free_port();
  // Each variable gets its own free port. If either port is listening by "ready", an inspector was
  // opened.
  const int http_inspector_port = testing::free_port();
  g_setenv("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", inspector_port).c_str(), TRUE);
  g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", http_inspector_port).c_str(),
           TRUE);
  // Starts true, so the expectation also fails if "ready" never runs.
  bool inspector_listened = true;
  std::shared_ptr<const TestAssets> assets;
  std::string echoed_window;
  const auto report = run_page(
      kCallsScript,
      [&](Invocation call, Reply reply, App& app) {
        if (call.command == "throw_error") throw std::runtime_error("the handler failed");
        if (call.command == "throw_other") throw 7;
        // Answers the length of args.text, or 0 when it is missing or not a string. 256 KiB of "x"
        // gives 262144. The 4 MiB call, once JSON framing is added, is above the 4194304-byte
        // bound, so the test expects this handler never to see it.
        if (call.command == "count") {
          const auto* text = std::get<json::Value>(call.body).find("text");
          reply.ok(fmt::format("{}", text && text->is_string() ? text->as_string().size() : 0));
        } else if (call.command == "echo") {
          // Records the label of the calling window; the test expects "main".
          echoed_window = call.window;
          reply.ok(json::to_json(std::get<json::Value>(call.body)));
        } else if (call.command == "answer_later") {
          // Answered from another thread, after the handler returned.
          std::thread([reply] { reply.ok("\"later\""); }).detach();
        } else if (call.command == "drop_reply") {
          // The handler keeps nothing: the call must still end.
        } else if (call.command == "answer_malformed") {
          // Not valid JSON; the page is expected to get "the command answered with malformed JSON"
          // instead.
          reply.ok("{not json");
        } else if (call.command == "ready") {
          // The page has loaded: WebKit is fully up.
          inspector_listened =
              testing::listening(inspector_port) || testing::listening(http_inspector_port);
          reply.ok("null");
          // The payload holds "</script>" to check that it reaches the listener unchanged. The
          // next two emits are expected to fail: one for an invalid event name, one for payload
          // text that is not JSON.
          EXPECT_TRUE(app.emit("test://ping", R"({"n":1,"text":"</script><b>"})"));
          EXPECT_FALSE(app.emit("bad name", "1"));
          EXPECT_FALSE(app.emit("test://ping", "{not json"));
        } else {
          // Unhandled commands, such as no_such_command, return false.
          return false;
        }
        return true;
      },
      {}, {}, &assets);
  EXPECT_EQ(echoed_window, "main");
  EXPECT_FALSE(inspector_listened);
  ASSERT_NE(assets, nullptr);
  EXPECT_EQ(assets->unknown(), std::vector<std::string>{"/broken"});

  auto parsed = json::parse_value(report);
  ASSERT_TRUE(parsed) << report;
  const auto* results = parsed->find("results");
  ASSERT_NE(results, nullptr) << report;
  auto field = [&](std::string_view key) { return result_field(*results, key); };
  // One entry per key the calls script sets. A key the page never set reads "absent" and fails its
  // entry.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"typeofBridge", R"("object")"},
      {"inlineRan", "false"},
      {"echo", R"({"ok":{"text":"héllo \"quoted\"","n":[1,2]}})"},
      {"unknown", R"({"err":"Command no_such_command not found"})"},
      {"refused", R"({"err":"Command plugin:window|set_size not allowed by ACL"})"},
      {"notFound", R"({"err":"Command plugin:tray|new not found"})"},
      {"title", R"({"ok":"Webview Test"})"},
      {"frameworkVersion", R"({"ok":"0.1.0"})"},
      {"download", R"({"err":"Command plugin:updater|download not found"})"},
      {"late", R"({"ok":"later"})"},
      {"dropped", R"({"err":"the command ended without an answer"})"},
      {"malformed", R"({"err":"the command answered with malformed JSON"})"},
      {"frameBridge", R"("undefined")"},
      {"frameCall",
       R"({"ok":"{\"ok\":false,\"error\":\"the caller is not this program's page\"}"})"},
      {"opened", "true"},
      {"stayed", R"("app://localhost/index.html")"},
      {"data", R"({"status":200,"type":"application/json","extra":"one","body":{"k":[1]}})"},
      {"broken", R"({"status":500,"body":"no such file"})"},
      {"thrownAsset",
       R"({"status":500,"type":"text/plain; charset=utf-8","body":"the source failed"})"},
      {"thrownOtherAsset", R"({"status":500,"body":"unknown error"})"},
      {"thrown", R"({"err":"command throw_error failed: the handler failed"})"},
      {"thrownOther", R"({"err":"command throw_other failed: unknown exception"})"},
      {"tooLarge", R"({"err":"call is larger than 4194304 bytes"})"},
      {"large", R"({"ok":262144})"},
      {"elsewhere", R"({"ok":"blocked"})"},
      {"listenId", "1"},
  };
  // On failure the key is printed with the mismatch.
  for (const auto& [key, value] : expected) EXPECT_EQ(field(key), value) << key;
  const auto* payload = parsed->find("payload");
  ASSERT_NE(payload, nullptr) << report;
  EXPECT_EQ(json::to_json(*payload), R"({"n":1,"text":"</script><b>"})");
}

TEST(Window, EventsArriveInOrderUntilUnlistened) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  // Counts page loads. It should reach 2: the first document, then the one after
  // location.reload().
  int loads = 0;
  std::string stashed;
  const auto report = run_page(kEventsScript, [&](Invocation call, Reply reply, App& app) {
    // The comma expression sends the reply, then returns true to mark the command handled.
    if (call.command == "load") return reply.ok(fmt::format("{}", ++loads)), true;
    if (call.command == "stash") {
      stashed = json::to_json(std::get<json::Value>(call.body));
      return reply.ok("null"), true;
    }
    if (call.command == "emit_after_reload") {
      EXPECT_TRUE(app.emit("test://tick", R"("stale")"));
      EXPECT_TRUE(app.emit("test://fresh", R"("fresh")"));
      return reply.ok("null"), true;
    }
    if (call.command != "burst") return false;
    // Reads args.n without checking it is there; the events script always sends it.
    const auto n = std::get<json::Value>(call.body).find("n")->as_unsigned();
    // Emitted from another thread, answered after the last emission.
    std::thread([app, reply, n] {
      for (std::uint64_t i = 1; i <= n; ++i)
        EXPECT_TRUE(app.emit("test://tick", fmt::format("{}", i)));
      reply.ok("null");
    }).detach();
    return true;
  });
  // A reload leaves no listener of the old document behind.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(report, R"({"results":{"afterReload":["fresh"]}})");
  auto parsed = json::parse_value(stashed);
  ASSERT_TRUE(parsed) << stashed;
  const auto* results = parsed->find("results");
  ASSERT_NE(results, nullptr) << stashed;
  auto field = [&](std::string_view key) { return result_field(*results, key); };
  EXPECT_EQ(field("a"), R"([1,2,3,4,5,1,2,{"from":"page"}])");
  EXPECT_EQ(field("b"), "[1,2,3,4,5]");
  // Listener ids count from 1 within a document.
  EXPECT_EQ(field("ids"), "[1,2]");
  // unlisten resolves with nothing ({ok: undefined}, written as {}), never rejects.
  EXPECT_EQ(field("unlistenB"), "{}");
  EXPECT_EQ(field("unlistenUnknown"), "{}");
  EXPECT_EQ(field("unlistenAgain"), "{}");
  // An emit from the page resolves with null.
  EXPECT_EQ(field("pageEmit"), R"({"ok":null})");
  EXPECT_EQ(field("badName"), R"({"err":"invalid event name"})");
}

// Of the four clicked links, only the https and mailto ones are expected to reach the system
// handler; file and smb are not. By command, an https path is opened, while a file path or an
// explicit "with" program is refused. The page is expected to stay on its own URL.
constexpr std::string_view kShellScript = R"JS(
const click = (href, target) => {
  const link = document.createElement("a");
  link.href = href;
  if (target) link.target = target;
  document.body.appendChild(link);
  link.click();
};
click("https://example.org/clicked");
// (A script's click on a target="_blank" link is no user gesture: WebKit blocks it as a pop-up
// before asking us, so these links have no target.)
click("mailto:someone@example.org");
click("file:///etc/hostname");
click("smb://server/share");
results.byCommand = await settle(bridge.invoke("plugin:shell|open", { path: "https://example.org/command" }));
results.refusedScheme = await settle(bridge.invoke("plugin:shell|open", { path: "file:///etc/passwd" }));
results.refusedWith = await settle(bridge.invoke("plugin:shell|open", { path: "https://example.org/", with: "xterm" }));
await sleep(300);
results.stayed = location.href;
await bridge.invoke("report", { results });
)JS";

// Outside addresses go to the system's handler for their scheme (GIO's default application). The
// test installs a handler of its own that records what it was given.
TEST(Window, OutsideLinksGoToTheSystemHandler) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  // mkdtemp fills in the XXXXXX of this array in place, so it must be a writable array and not a
  // literal.
  char folder_template[] = "/tmp/webview-shell-XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  // Removes the whole folder on every way out of the test, GTEST_SKIP included.
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{folder};
  const std::string data = folder + "/data", config = folder + "/config";
  const std::string record = folder + "/opened";
  g_mkdir_with_parents((data + "/applications").c_str(), 0700);
  g_mkdir_with_parents(config.c_str(), 0700);
  const std::string recorder = folder + "/recorder";
  // The recorder appends its first argument as one line to the record file, one line per address
  // it is handed.
  g_file_set_contents(recorder.c_str(),
                      fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", record).c_str(), -1,
                      nullptr);
  g_chmod(recorder.c_str(), 0700);
  // Registers the recorder for the four schemes; %u hands it the address.
  g_file_set_contents((data + "/applications/recorder.desktop").c_str(),
                      fmt::format("[Desktop Entry]\nType=Application\nName=Recorder\nExec={} %u\n"
                                  "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;"
                                  "x-scheme-handler/file;x-scheme-handler/smb;\n",
                                  recorder)
                          .c_str(),
                      -1, nullptr);
  // Makes the recorder the default handler for those schemes, so GIO picks it without asking.
  g_file_set_contents((config + "/mimeapps.list").c_str(),
                      "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                      "x-scheme-handler/mailto=recorder.desktop\n"
                      "x-scheme-handler/file=recorder.desktop\n"
                      "x-scheme-handler/smb=recorder.desktop\n",
                      -1, nullptr);
  // Points GIO's lookup of applications and defaults at the temporary folder.
  g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
  g_setenv("XDG_DATA_DIRS", (data + ":/usr/local/share:/usr/share").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
  g_setenv("XDG_CONFIG_DIRS", config.c_str(), TRUE);
  // GLib reads these once per process: another test of this process may have been first.
  if (data != g_get_user_data_dir()) GTEST_SKIP() << "GLib read the XDG folders already";

  // The handler takes nothing: the shell script uses only plugin commands and "report".
  const auto report = run_page(kShellScript, [](Invocation, Reply, App&) { return false; });
  // The handler runs as a process of its own: wait for its three lines (a minute only a hang
  // reaches), then a moment more for any line that must not come.
  std::string opened;
  // Rereads the whole file every 50 ms until three lines have arrived, or for at most 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    gchar* text = nullptr;
    if (g_file_get_contents(record.c_str(), &text, nullptr, nullptr)) opened = text;
    g_free(text);
    if (std::count(opened.begin(), opened.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After the expected lines, a further 200 ms lets a line that must not come (file or smb) show
  // up before the final read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gchar* text = nullptr;
  if (g_file_get_contents(record.c_str(), &text, nullptr, nullptr)) opened = text;
  g_free(text);
  // The order of a click and a command may differ; each address once, and nothing else.
  std::vector<std::string> lines;
  // The trailing newline leaves an empty last piece, which is dropped.
  for (auto line : std::views::split(opened, '\n')) {
    if (!line.empty()) lines.emplace_back(line.begin(), line.end());
  }
  // Sorted because a click and a command may arrive in either order. Exactly three lines are
  // expected: two https addresses and the mailto one.
  std::ranges::sort(lines);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"https://example.org/clicked", "https://example.org/command",
                                      "mailto:someone@example.org"}));

  auto parsed = json::parse_value(report);
  ASSERT_TRUE(parsed) << report;
  const auto* results = parsed->find("results");
  ASSERT_NE(results, nullptr) << report;
  EXPECT_EQ(json::to_json(*results->find("byCommand")), R"({"ok":null})");
  EXPECT_EQ(json::to_json(*results->find("refusedScheme")),
            R"({"err":"not allowed to open url file:///etc/passwd"})");
  EXPECT_EQ(json::to_json(*results->find("refusedWith")),
            R"({"err":"not allowed to open url https://example.org/"})");
  EXPECT_EQ(json::to_json(*results->find("stayed")), R"("app://localhost/index.html")");
}

// Drives the window, app and dialog plugins. Six dialogs show in this order: message, cancelled,
// save, the two confirms, then the alert. CoreModulesAndDialogs answers them in the same order.
constexpr std::string_view kModulesScript = R"JS(
const call = (cmd, args) => settle(bridge.invoke(cmd, args || {}));
results.setTitle = await call("plugin:window|set_title", { label: "main", value: "renamed" });
results.title = await call("plugin:window|title", { label: "main" });
results.otherWindow = await call("plugin:window|title", { label: "other" });
results.resizable = await call("plugin:window|is_resizable", { label: "main" });
results.windows = await call("plugin:window|get_all_windows");
results.size = await call("plugin:window|inner_size", { label: "main" });
results.scale = await call("plugin:window|scale_factor", { label: "main" });
results.identity = [await call("plugin:app|name"), await call("plugin:app|version"),
                    await call("plugin:app|identifier")];
results.message = await call("plugin:dialog|message", { message: "Proceed?", title: "t", kind: "warning", buttons: "OkCancel" });
results.cancelled = await call("plugin:dialog|message", { message: "Again?", buttons: "OkCancel" });
results.save = await call("plugin:dialog|save", { options: { title: "Save it" } });
// The dialog plugin's alert and confirm are its message box.
results.confirmOk = await settle(window.confirm("Sure?"));
results.confirmCancel = await settle(window.confirm("Really?"));
// alert returns at once; its box is answered while the page goes on (the run ends only once
// every box has been answered).
results.alert = window.alert("Note") === undefined;
// Page numbers and texts are checked before GTK sees them.
results.farPoint = await call("plugin:window|monitor_from_point", { x: 1e300, y: 0 });
results.farBelow = await call("plugin:window|monitor_from_point", { x: 0, y: -1e10 });
results.nulTitle = await call("plugin:window|set_title", { value: "re\u0000named" });
results.titleKept = await call("plugin:window|title", { label: "main" });
// A plugin command that throws is answered with the exception's text.
results.updaterThrew = await call("plugin:updater|check");
await bridge.invoke("report", { results });
)JS";

TEST(Window, CoreModulesAndDialogs) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  // The file chooser saves its settings; no session bus here, so keep them in memory.
  g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
  // Six dialogs, each answered once it shows: OK, Cancel, Cancel (the file chooser); the first
  // confirm OK, the second Cancel, the alert OK.
  const auto report = run_page(
      kModulesScript, [](Invocation, Reply, App&) { return false; },
      {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK,
       GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK},
      [](Invocation call, Reply, App&) {
        // The updater's commands all throw. call.command here is the plugin's own name, so
        // "plugin:updater|check" yields "check broke" inside the framework's "command
        // plugin:updater|check failed: " text.
        throw std::runtime_error(fmt::format("{} broke", call.command));
      });
  auto parsed = json::parse_value(report);
  ASSERT_TRUE(parsed) << report;
  const auto* results = parsed->find("results");
  ASSERT_NE(results, nullptr) << report;
  auto field = [&](std::string_view key) { return result_field(*results, key); };
  EXPECT_EQ(field("setTitle"), R"({"ok":null})");
  EXPECT_EQ(field("title"), R"({"ok":"renamed"})");
  EXPECT_EQ(field("otherWindow"), R"({"err":"window not found"})");
  EXPECT_EQ(field("resizable"), R"({"ok":true})");
  EXPECT_EQ(field("windows"), R"({"ok":["main"]})");
  EXPECT_EQ(field("size"), R"({"ok":{"width":640,"height":480}})");
  EXPECT_EQ(field("scale"), R"({"ok":1})");
  EXPECT_EQ(field("identity"),
            R"([{"ok":"Webview Test"},{"ok":"1.2.3"},{"ok":"io.example.webview-test"}])");
  // OK on an OkCancel message gives true and Cancel gives false. A cancelled save dialog gives
  // null.
  EXPECT_EQ(field("message"), R"({"ok":true})");
  EXPECT_EQ(field("cancelled"), R"({"ok":false})");
  EXPECT_EQ(field("save"), R"({"ok":null})");
  EXPECT_EQ(field("alert"), "true");
  EXPECT_EQ(field("confirmOk"), R"({"ok":true})");
  EXPECT_EQ(field("confirmCancel"), R"({"ok":false})");
  // The shared tail of both coordinate errors, checked once for x (1e300) and once for y (-1e10).
  const std::string out_of_range =
      "for command `monitor_from_point`: expected a coordinate within the display's range";
  EXPECT_EQ(field("farPoint"), fmt::format(R"({{"err":"invalid args `x` {}"}})", out_of_range));
  EXPECT_EQ(field("farBelow"), fmt::format(R"({{"err":"invalid args `y` {}"}})", out_of_range));
  EXPECT_EQ(field("nulTitle"),
            R"({"err":"invalid args `value` for command `set_title`: the title contains a NUL )"
            R"(character"})");
  // The refused title with a NUL left the earlier "renamed" in place.
  EXPECT_EQ(field("titleKept"), R"({"ok":"renamed"})");
  EXPECT_EQ(field("updaterThrew"), R"({"err":"command plugin:updater|check failed: check broke"})");
}

TEST(Window, WarningsGoToTheProgramsSinkNotStandardError) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  std::vector<std::string> warnings;
  Builder builder;
  // Collects every warning the framework gives the program.
  builder.on_warning([&](std::string_view text) { warnings.emplace_back(text); });
  // Closing from the setup hook ends the run at once (it once waited for the gone window).
  builder.setup([](App& app) -> Result<void> {
    // Exits from setup, before any page work, so run returns with only the icon warning.
    app.exit();
    return {};
  });
  auto config = test_config("");
  const std::string_view not_an_image = "not an image";
  // Bytes that are no image make loading the window icon fail.
  config.window.icon.assign(not_an_image.begin(), not_an_image.end());
  ::testing::internal::CaptureStderr();
  auto ran = builder.run(std::move(config));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().chain();
  // Exactly one warning is expected: the icon.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("window icon not loaded: ")) << warnings[0];
  EXPECT_EQ(stderr_text.find("window icon not loaded"), std::string::npos) << stderr_text;
}

TEST(Window, WorkFromAnotherThreadRunsOnTheWindowsThreadEvenBeforeTheLoop) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  // builder.run runs on this test's thread, so this is the window's thread.
  const auto window_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::vector<std::string> warnings;
  Builder builder;
  builder.on_warning([&](std::string_view text) { warnings.emplace_back(text); });
  builder.setup([&](App& app) -> Result<void> {
    // Posted while the loop is not running yet: any thread could take GLib's context then, and
    // GTK and WebKit would be touched from the wrong thread.
    std::thread([&] {
      // Work that throws inside GLib's callback is a warning, not the end of the process.
      app.run_on_window_thread([] { throw std::runtime_error("posted work failed"); });
      // ran_on is captured by reference and app by copy. Exiting from here ends the run after this
      // work has run.
      app.run_on_window_thread([&ran_on, app] {
        ran_on = std::this_thread::get_id();
        app.exit();
      });
    }).join();
    return {};
  });
  auto ran = builder.run(test_config(""));
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_EQ(ran_on, window_thread);
  // The throwing work leaves exactly one warning, prefixed with the framework's text.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"work on the window's thread failed: posted work failed"});
}

// A setup hook that throws fails the run as a hook's error would, with the exception's text: the
// exception does not leave run() past the window it opened.
TEST(Window, SetupHookThatThrowsFailsTheRun) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  // Each pair is a hook and the error chain expected from run(): a std::exception keeps its
  // message, anything else becomes "unknown exception".
  const std::pair<std::function<void()>, std::string_view> cases[] = {
      {[] { throw std::runtime_error("the hook failed"); }, "setup hook: the hook failed"},
      {[] { throw 7; }, "setup hook: unknown exception"},
  };
  for (const auto& [hook, expected] : cases) {
    // A fresh builder for each case, so each run starts its own window.
    Builder builder;
    builder.setup([&](App&) -> Result<void> {
      hook();
      return {};
    });
    auto ran = builder.run(test_config(""));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().chain(), expected);
  }
}

// No display check: with a default Config the run is expected to fail with this message.
TEST(Window, StartWithoutAssetsFails) {
  Builder builder;
  Config config;
  // The default Config carries no asset source.
  auto ran = builder.run(std::move(config));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "no asset source for the page");
}

}  // namespace
}  // namespace veltro::webview
