#include <gtest/gtest.h>

#include <filesystem>

#include <botan/hash.h>

#include "release_server.h"
#include "veltro/base/bytes.h"
#include "veltro/updater/updater.h"

namespace veltro::updater {
namespace {

using updater_testing::base64;
using updater_testing::fixture;
using updater_testing::ReleaseServer;

constexpr std::string_view kNotSupported = "installing is not supported on this platform";

std::string sha512_hex(std::string_view data) {
  auto h = Botan::HashFunction::create_or_throw("SHA-512");
  h->update(as_bytes(data));
  return hex_encode(h->final_stdvec());
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veltro-updater-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    options_.allow_loopback_http = true;
    options_.check_timeout = std::chrono::milliseconds(400);
    options_.max_description_bytes = 4096;
    options_.download_dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Updater updater() { return Updater::create(server_.settings(), options_).value(); }
  bool download_dir_empty() const { return std::filesystem::is_empty(dir_); }

  ReleaseServer server_;
  UpdaterOptions options_;
  std::filesystem::path dir_;
};

TEST_F(UpdaterTest, SettingsAndAddressesRefusedBeforeAnyRequest) {
  const std::string pubkey = base64(fixture("test.pub"));
  struct Case {
    std::string settings;
    bool loopback_http;
    std::string error;
  };
  const Case cases[] = {
      {server_.settings(), false,
       "refusing an address that is not https: " + server_.url("/release")},
      {fmt::format(R"({{"endpoints": ["http://example.test/r"], "pubkey": "{}"}})", pubkey), true,
       "refusing an address that is not https: http://example.test/r"},
      {fmt::format(R"({{"endpoints": ["ftp://127.0.0.1/r"], "pubkey": "{}"}})", pubkey), true,
       "refusing an address that is not https: ftp://127.0.0.1/r"},
      {fmt::format(R"({{"endpoints": [], "pubkey": "{}"}})", pubkey), true,
       "the updater's settings: `endpoints`: 0 addresses, expected exactly one"},
      {R"({"endpoints": ["https://a.test/r"]})", true,
       "the updater's settings: missing field `pubkey`"},
      {fmt::format(R"({{"endpoints": ["https://a.test/r"], "pubkey": "{}", "windows": )"
                   R"({{"installMode": "loud"}}}})",
                   pubkey),
       true, "the updater's settings: unknown install mode `loud`"},
      {R"({"endpoints": ["https://a.test/r"], "pubkey": "not base64"})", true,
       "the updater's public key is not base64: base64 text of 10 characters"},
      {"{", true, "the updater's settings: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    UpdaterOptions options = options_;
    options.allow_loopback_http = c.loopback_http;
    const auto u = Updater::create(c.settings, options);
    ASSERT_FALSE(u) << c.settings;
    EXPECT_EQ(u.error().chain(), c.error) << c.settings;
  }
  EXPECT_EQ(server_.release_hits(), 0);
  // The production form: https and the defaults.
  const auto ok = Updater::create(
      fmt::format(R"({{"endpoints": ["https://veltro.app/updates/stable/manifest.json"],)"
                  R"( "pubkey": "{}", "windows": {{"installMode": "passive"}}}})",
                  pubkey));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->settings().install_mode, "passive");
}

TEST_F(UpdaterTest, CheckAnswers) {
  struct Case {
    std::string what;
    ReleaseServer::Answer answer;
    std::optional<std::string> version;  // found
    std::string error;                   // when not found and not "nothing"
  };
  const std::string too_big(5000, ' ');
  const Case cases[] = {
      {"204: nothing to install", {204, ""}, std::nullopt, ""},
      {"200: a release", {200, server_.description("0.2.0")}, "0.2.0", ""},
      {"other readers' keys are skipped",
       {200, server_.description("0.2.0", "package.msi.minisig",
                                 R"(, "profile": "ULTRA", "body": "{}", "signature": "00")")},
       "0.2.0",
       ""},
      {"500", {500, "oops"}, std::nullopt, "the update endpoint answered HTTP 500"},
      {"404", {404, ""}, std::nullopt, "the update endpoint answered HTTP 404"},
      {"not JSON",
       {200, "<html>"},
       std::nullopt,
       "the release description is not valid: expected value at line 1 column 1"},
      {"no package for this platform",
       {200,
        R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://a", "signature": "x"}}})"},
       std::nullopt,
       "the release description is not valid: the release has no package for windows-x86_64"},
      {"a package address that is not https",
       {200,
        R"({"version": "0.2.0", "platforms": {"windows-x86_64": {"url": "http://a.test/p", "signature": "x"}}})"},
       std::nullopt,
       "the release description is not valid: refusing an address that is not https: "
       "http://a.test/p"},
      {"no version",
       {200, R"({"platforms": {}})"},
       std::nullopt,
       "the release description is not valid: missing field `version`"},
      {"an oversize description",
       {200, "{\"version\": \"0.2.0\"" + too_big + "}"},
       std::nullopt,
       "the answer from " + server_.url("/release") + " is larger than 4096 bytes"},
      {"a stalled server",
       {200, server_.description("0.2.0"), true},
       std::nullopt,
       "request to " + server_.url("/release") + " timed out"},
  };
  for (const Case& c : cases) {
    server_.answer(c.answer);
    const auto found = updater().check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error().chain(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(found) << c.what << ": " << found.error().chain();
    ASSERT_EQ(found->has_value(), c.version.has_value()) << c.what;
    if (*found) {
      EXPECT_EQ((*found)->version, *c.version);
      EXPECT_EQ((*found)->notes, "Test notes");
      EXPECT_EQ((*found)->url, server_.url("/package.msi"));
    }
  }
  server_.release_stall();
}

TEST_F(UpdaterTest, RedirectsOnlyToHttps) {
  server_.answer({204, ""});
  const std::string settings = fmt::format(R"({{"endpoints": ["{}"], "pubkey": "{}"}})",
                                           server_.url("/moved"), base64(fixture("test.pub")));
  const auto found = Updater::create(settings, options_).value().check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(),
            "request to " + server_.url("/moved") + " failed: Unsupported protocol");
  EXPECT_EQ(server_.release_hits(), 0);
}

TEST_F(UpdaterTest, HeaderFloodEndsTheRequest) {
  // 100 KB of header lines: each line is within libcurl's own limit, their sum is not ours.
  const std::string flood = server_.url("/headers");
  const std::string settings =
      fmt::format(R"({{"endpoints": ["{}"], "pubkey": "{}"}})", flood, base64(fixture("test.pub")));
  const std::string error = "the headers from " + flood + " are larger than 65536 bytes";
  const auto found = Updater::create(settings, options_).value().check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(), error);

  server_.answer({200, server_.description("0.2.0", "package.msi.minisig", "", "/headers")});
  const Updater u = updater();
  const auto done = u.download_and_install(u.check().value().value(), {}, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), error);
  EXPECT_TRUE(download_dir_empty());
}

TEST_F(UpdaterTest, TrickledPackageIsAbandoned) {
  // The server sends a byte every 20 ms: never stalled outright, yet hopeless.
  server_.answer({200, server_.description("0.2.0", "package.msi.minisig", "", "/trickle.msi")});
  struct Case {
    std::string what;
    std::uint64_t min_rate;
    std::chrono::milliseconds stall;
    std::chrono::milliseconds total;
  };
  const Case cases[] = {
      {"below the minimum rate", 1024, std::chrono::seconds(1), std::chrono::hours(1)},
      {"past the whole download's time", 1, std::chrono::seconds(30), std::chrono::seconds(1)},
  };
  for (const Case& c : cases) {
    options_.min_download_rate = c.min_rate;
    options_.stall_timeout = c.stall;
    options_.download_timeout = c.total;
    const Updater u = updater();
    const auto done = u.download_and_install(u.check().value().value(), {}, {});
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().chain(), "request to " + server_.url("/trickle.msi") + " timed out")
        << c.what;
    EXPECT_TRUE(download_dir_empty()) << c.what;
  }
}

TEST_F(UpdaterTest, DownloadVerifiesThenAsksThenInstalls) {
  const std::string package = fixture("package.msi");
  std::string tampered = package;
  tampered[10] ^= 0x01;
  struct Case {
    std::string what;
    std::string signature_file;
    std::string served;
    int status;
    std::uint64_t cap;
    bool approve;
    std::string error;
    bool approved;  // approve() was asked
  };
  const Case cases[] = {
      {"prehashed signature", "package.msi.minisig", package, 200, 1 << 20, true,
       std::string(kNotSupported), true},
      {"legacy signature", "package.msi.legacy.minisig", package, 200, 1 << 20, true,
       std::string(kNotSupported), true},
      {"approval refused", "package.msi.minisig", package, 200, 1 << 20, false, "not this one",
       true},
      {"a tampered package", "package.msi.minisig", tampered, 200, 1 << 20, true,
       "the package's minisign signature does not verify", false},
      {"another key's signature", "package.msi.otherkey.minisig", package, 200, 1 << 20, true,
       "the signature was made with another key than the one configured", false},
      {"a package above the cap", "package.msi.minisig", package, 200, 1000, true,
       "the answer from " + server_.url("/package.msi") + " is larger than 1000 bytes", false},
      {"a missing package", "package.msi.minisig", "", 404, 1 << 20, true,
       "the package download answered HTTP 404", false},
  };
  for (const Case& c : cases) {
    server_.package(c.served, c.status);
    server_.answer({200, server_.description("0.2.0", c.signature_file)});
    options_.max_package_bytes = c.cap;
    const Updater u = updater();
    const auto found = u.check().value().value();
    std::uint64_t chunks = 0;
    bool finished = false;
    std::optional<DownloadedPackage> asked;
    const auto done = u.download_and_install(
        found, [&](std::size_t n, std::optional<std::uint64_t>) { chunks += n; },
        [&] { finished = true; },
        [&](const DownloadedPackage& p) -> Result<void> {
          asked = p;
          if (!c.approve) return fail("not this one");
          return {};
        });
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().chain(), c.error) << c.what;
    EXPECT_EQ(asked.has_value(), c.approved) << c.what;
    if (asked) {
      EXPECT_EQ(asked->sha512_hex, sha512_hex(package)) << c.what;
      EXPECT_EQ(asked->size, package.size()) << c.what;
      EXPECT_EQ(chunks, package.size()) << c.what;
      EXPECT_TRUE(finished) << c.what;
    }
    // Nothing is left behind in the download folder.
    EXPECT_TRUE(download_dir_empty()) << c.what;
  }
}

}  // namespace
}  // namespace veltro::updater
