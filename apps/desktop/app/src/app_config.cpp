/*
 * Builds the program's launch description: the updater's feed address and settings text, and an
 * AppContext holding the window, the security policy, the embedded page assets, the package
 * information and the command grant. app_context fills the framework Config step by step and fails
 * only when the program's version text does not parse. The updater settings embed update_feed_url.
 */
#include "veltro/desktop/app_config.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "veltro/desktop/build_settings.h"
#include "veltro/desktop/window_grant.h"
#include "veltro/json/writer.h"

namespace veltro::desktop {

std::string update_feed_url() {
  // The build's host and kManifestPath are joined with no separator between them, always under
  // https.
  return fmt::format("https://{}{}", build::update_host(), kManifestPath);
}

std::string updater_settings_json() {
  json::Writer w;
  w.begin_object();
  // One endpoint only, and the Windows installer is asked to run in the updater's passive mode.
  w.key("endpoints").begin_array().string(update_feed_url()).end_array();
  w.key("pubkey").string(build::updater_pubkey());
  w.key("windows").begin_object().key("installMode").string("passive").end_object();
  w.end_object();
  return w.take();
}

Result<AppContext> app_context(PageAssetTable table) {
  AppContext context;
  webview::Config& config = context.config;
  config.identifier = std::string(kIdentifier);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);

  webview::WindowConfig& window = config.window;
  window.label = std::string(kMainWindow);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1160;
  window.height = 820;
  window.min_width = 920;
  window.min_height = 640;
  // No maximum and no position: the system places the window; it is not centred.
  window.center = false;
  window.resizable = true;
  window.maximizable = true;
  window.decorations = true;
  // An overlaid title bar without its title text; the system's frame stays (decorations on),
  // so a layer that cannot overlay shows its ordinary bar.
  window.title_bar_style = webview::WindowConfig::TitleBarStyle::overlay;
  window.hidden_title = true;
  const auto icon = embedded_window_icon();
  window.icon.assign(icon.begin(), icon.end());

  config.content_security_policy = std::string(kContentSecurityPolicy);
  context.development_url = std::string(kDevelopmentUrl);
  context.page_directory = std::string(kPageDirectory);
  for (const auto path : kPackageIcons) context.package_icons.emplace_back(path);
  config.plugin_settings = {{"updater", updater_settings_json()}};

  // The asset source is given the policy text set above, so content_security_policy must be filled
  // in before this line.
  config.assets =
      std::make_shared<const PageAssetSource>(std::move(table), config.content_security_policy);

  auto version = parse_version(kVersion);
  // A version that fails to parse makes the whole context a failure, so no window is configured
  // from it.
  if (!version) return fail("the program's version {} does not parse", kVersion);
  context.package =
      PackageInfo{std::string(kProductName), std::move(*version), std::string(kPackageName),
                  fmt::format("{} — post-quantum VPN desktop client (veltro-webview on WebKitGTK)",
                              kProductName),
                  std::string(build::publisher())};

  config.grant = window_grant();
  return context;
}

}  // namespace veltro::desktop
