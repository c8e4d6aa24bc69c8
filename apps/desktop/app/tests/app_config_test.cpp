#include "veltro/desktop/app_config.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "veltro/desktop/build_settings.h"
#include "veltro/desktop/window_grant.h"
#include "veltro/json/cursor.h"

namespace veltro::desktop {
namespace {

std::string base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return "<not base64>";
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = app_context(PageAssetTable(embedded_page()));
    ASSERT_TRUE(built) << built.error().chain();
    context_ = std::move(*built);
  }
  AppContext context_;
};

TEST_F(AppContextTest, IdentityAndWindow) {
  const auto& c = context_.config;
  EXPECT_EQ(c.identifier, "io.veltro.app");
  EXPECT_EQ(c.product_name, "Veltro");
  EXPECT_EQ(c.version, "0.1.0");
  const auto& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Veltro");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1160, 820));
  EXPECT_EQ(w.min_width, 920);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_EQ(w.max_width, std::nullopt);
  EXPECT_EQ(w.max_height, std::nullopt);
  EXPECT_EQ(w.x, std::nullopt);
  EXPECT_EQ(w.y, std::nullopt);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_TRUE(w.decorations);
  EXPECT_EQ(w.title_bar_style, webview::WindowConfig::TitleBarStyle::overlay);
  EXPECT_TRUE(w.hidden_title);
  // The window icon is a PNG file.
  ASSERT_GT(w.icon.size(), 8u);
  EXPECT_EQ(std::string(w.icon.begin(), w.icon.begin() + 4), "\x89PNG");
  EXPECT_EQ(context_.package.name, "Veltro");
  EXPECT_EQ(format_version(context_.package.version), "0.1.0");
  EXPECT_EQ(context_.package.package_name, "veltro-desktop");
  EXPECT_TRUE(context_.package.description.starts_with(
      "Veltro \xe2\x80\x94 post-quantum VPN desktop client ("));
  EXPECT_EQ(context_.package.authors, build::publisher());
  EXPECT_EQ(context_.development_url, "http://localhost:5178/");
  EXPECT_EQ(context_.page_directory, "../../console/dist");
  EXPECT_EQ(context_.package_icons,
            (std::vector<std::string>{"icons/icon.ico", "icons/128x128@2x.png", "icons/128x128.png",
                                      "icons/32x32.png"}));
}

TEST_F(AppContextTest, PolicyWordForWordAndServedOnThePage) {
  EXPECT_EQ(context_.config.content_security_policy,
            "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost "
            "http://127.0.0.1:8787");
  ASSERT_NE(context_.config.assets, nullptr);
  const auto r = context_.config.assets->serve("/");
  EXPECT_EQ(r.status, 200);
  bool has_policy = false;
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Security-Policy") has_policy = v == context_.config.content_security_policy;
  }
  EXPECT_TRUE(has_policy);
}

TEST_F(AppContextTest, GrantIsTheWindowGrant) {
  const auto expected = window_grant();
  const auto& grant = context_.config.grant;
  ASSERT_EQ(grant.size(), expected.size());
  for (std::size_t i = 0; i < grant.size(); ++i) {
    EXPECT_EQ(grant[i].first, expected[i].first);
    ASSERT_EQ(grant[i].second.size(), expected[i].second.size());
    for (std::size_t j = 0; j < grant[i].second.size(); ++j) {
      EXPECT_EQ(grant[i].second[j].context, expected[i].second[j].context);
      EXPECT_EQ(grant[i].second[j].windows, expected[i].second[j].windows);
      EXPECT_EQ(grant[i].second[j].webviews, expected[i].second[j].webviews);
    }
  }
}

TEST_F(AppContextTest, UpdaterSettingsHoldOneEndpointAndTheKey) {
  ASSERT_EQ(context_.config.plugin_settings.size(), 1u);
  EXPECT_EQ(context_.config.plugin_settings[0].first, "updater");
  const std::string& text = context_.config.plugin_settings[0].second;
  EXPECT_EQ(text, updater_settings_json());
  const auto settings = webview::read_updater_settings(text);
  ASSERT_TRUE(settings) << settings.error().chain();
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{update_feed_url()});
  EXPECT_EQ(settings->install_mode, "passive");
  EXPECT_EQ(settings->pubkey, build::updater_pubkey());
  // No insecure-transport or certificate exception, nothing else at all.
  EXPECT_EQ(text.find("dangerous"), std::string::npos);
  EXPECT_EQ(text.find("allowDowngrades"), std::string::npos);
  EXPECT_EQ(text.find("installerArgs"), std::string::npos);

  const std::string feed = update_feed_url();
  EXPECT_TRUE(feed.starts_with("https://"));
  EXPECT_TRUE(feed.ends_with("/updates/stable/manifest.json"));
  // A minisign public-key file: comment line and key line (Ed25519 tag "Ed", 8-byte key id,
  // 32-byte key), each ending in a line feed.
  EXPECT_EQ(settings->pubkey.size(), 152u);
  const std::string file = base64_decode(settings->pubkey);
  ASSERT_EQ(file.size(), 114u);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  const auto nl = file.find('\n');
  ASSERT_EQ(nl, 56u);
  EXPECT_EQ(file.back(), '\n');
  const std::string key = base64_decode(file.substr(nl + 1, 56));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(BuildSettings, ReleaseKeyIsAnMlDsa87PublicKeyInLowerCaseHex) {
  const auto key = build::release_key_hex();
  EXPECT_EQ(key.size(), 5184u);  // 2,592 bytes
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  std::ifstream in(VELTRO_TEST_RELEASE_KEY_FILE);
  std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) file.pop_back();
  EXPECT_EQ(key, file);
}

}  // namespace
}  // namespace veltro::desktop
