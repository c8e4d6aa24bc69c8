// The program's whole configuration, fixed at build time: identity, the one window, the content
// security policy, packaging, the updater's settings and the window's command grant. Nothing is
// read from a file, the registry or the environment to change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/desktop/page_assets.h"
#include "veltro/update/version.h"
#include "veltro/webview/app.h"

namespace veltro::desktop {

inline constexpr std::string_view kProductName = "Veltro";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "io.veltro.app";
inline constexpr std::string_view kPackageName = "veltro-desktop";

// Four directives and no script-src: the asset source adds one when the window layer has inline
// scripts to allow. The http://*.localhost origins are how the Windows web view reaches the
// asset and IPC schemes; 127.0.0.1:8787 is the management API the page reads.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; "
    "style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8787";

// Where a development build loads the page from (the page's development server); the shipped
// program never uses it.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5178/";
// The built page, relative to this folder; its files become the embedded table.
inline constexpr std::string_view kPageDirectory = "../../console/dist";
inline constexpr std::string_view kManifestPath = "/updates/stable/manifest.json";

// The package's icons, in this order (paths relative to this folder).
inline constexpr std::string_view kPackageIcons[] = {"icons/icon.ico", "icons/128x128@2x.png",
                                                     "icons/128x128.png", "icons/32x32.png"};

// "https://{update host}/updates/stable/manifest.json": what "update_feed_url" answers and the
// updater's one endpoint.
std::string update_feed_url();

// {"endpoints":[feed],"pubkey":"…","windows":{"installMode":"passive"}}
std::string updater_settings_json();

// The framework's record of the running program, which its app commands report.
struct PackageInfo {
  std::string name;          // "Veltro"
  Version version;           // 0.1.0
  std::string package_name;  // "veltro-desktop"
  std::string description;   // "Veltro — post-quantum VPN desktop client (…)"
  std::string authors;       // the build-time publisher
};

struct AppContext {
  // Identity, window, policy, grant, plugin settings and the asset source (the page table).
  webview::Config config;
  PackageInfo package;
  std::string development_url;
  std::string page_directory;
  std::vector<std::string> package_icons;
};

// Builds the context once, on the start-up thread. Fails only if a constant does not parse.
Result<AppContext> app_context(PageAssetTable table);

}  // namespace veltro::desktop
