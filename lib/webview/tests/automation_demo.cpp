// A tiny program on the framework, for the WebDriver test: what a real program must do to be
// driven (see the automation notes in app.h). Started by WebKitWebDriver with "--automation".
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <glib.h>

#include "veltro/json/writer.h"
#include "veltro/webview/app.h"

namespace {

using namespace veltro::webview;

class DemoAssets : public AssetSource {
 public:
  HttpResponse serve(std::string_view path) const override {
    if (path == "/app.js") {
      return {200,
              {{"Content-Type", "text/javascript"}},
              "document.getElementById('state').textContent = "
              "typeof window.__VELTRO_BRIDGE__ === 'object' ? 'bridge' : 'none';"};
    }
    return {200,
            {{"Content-Type", "text/html; charset=utf-8"},
             {"Content-Security-Policy", "default-src 'self'"}},
            "<!doctype html><title>demo</title><p id=state>loading</p>"
            "<script type=module src=/app.js></script>"};
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  Config config;
  config.identifier = "io.example.webview-demo";
  config.product_name = "Webview Demo";
  config.version = "0.0.1";
  config.window.title = "demo";
  config.window.width = 480;
  config.window.height = 360;
  config.grant = {{"plugin:app|version", {{ExecutionContext::local, {"main"}, {}}}}};
  config.assets = std::make_shared<DemoAssets>();

  Builder builder;
  // Started without "--automation" only by the test that checks no session can start: it ends by
  // itself, so it never outlives that test on a real display.
  builder.setup([automation](App& app) -> veltro::Result<void> {
    if (!automation) {
      g_timeout_add_seconds(
          15,
          [](gpointer p) -> gboolean {
            static_cast<App*>(p)->exit();
            return G_SOURCE_REMOVE;
          },
          new App(app));
    }
    return {};
  });
  builder.automation(automation).on_command([](Invocation call, Reply reply, App&) {
    if (call.command != "echo") return false;
    reply.ok(veltro::json::to_json(std::get<veltro::json::Value>(call.body)));
    return true;
  });
  auto ran = builder.run(std::move(config));
  if (!ran) {
    fmt::print(stderr, "demo: {}\n", ran.error().chain());
    return 101;
  }
  return 0;
}
