/*
 * Exercises the updater against a local release server: settings refused at creation, how check()
 * reads each kind of answer, TLS trust, redirects, header floods, slow downloads, signature checks
 * before and after download, version ordering, one update at a time, and memory use on a large
 * package. Each test gets its own temporary download folder and a fixture options_ that it may
 * change before calling updater(), which builds a fresh Updater from the server's settings.
 * Installing is unsupported on this platform, so kNotSupported marks the furthest point a download
 * can reach, after verification and approval. Most tests also assert that the download folder is
 * empty and count the server's hits to show which requests were made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <botan/hash.h>

#include "release_server.h"
#include "veltro/base/bytes.h"
#include "veltro/updater/minisign.h"
#include "veltro/updater/updater.h"

namespace veltro::updater {
namespace {

using updater_testing::base64;
using updater_testing::fixture;
using updater_testing::ReleaseServer;

// The error download_and_install returns once a package has been downloaded, verified and
// approved, so tests expect it wherever everything before installing succeeded.
constexpr std::string_view kNotSupported = "installing is not supported on this platform";

// Hashes the data with Botan's SHA-512 and hex-encodes the 64-byte digest (128 characters), to
// match DownloadedPackage::sha512_hex.
std::string sha512_hex(std::string_view data) {
  auto h = Botan::HashFunction::create_or_throw("SHA-512");
  h->update(as_bytes(data));
  return hex_encode(h->final_stdvec());
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs and separate tests from sharing a
    // folder; TearDown removes it with everything in it.
    dir_ = std::filesystem::temp_directory_path() /
           ("veltro-updater-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    options_.current_version = "0.1.0";
    // The release server listens on plain http on loopback, and the updater refuses such an
    // endpoint unless this is set, as the first settings case shows.
    options_.allow_loopback_http = true;
    // Only a hang reaches it; the stalled-server case sets its own short one.
    options_.check_timeout = std::chrono::seconds(60);
    // The oversize-description case relies on this cap and expects "larger than 4096 bytes".
    options_.max_description_bytes = 4096;
    options_.download_dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads options_ at call time, so a test that changes options_ must build its updater
  // afterwards; value() makes a creation failure end the test.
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
    // Defaults to the fixture's version; only the last two cases override it, with "" and "0.x.1".
    std::string program_version = "0.1.0";
  };
  const Case cases[] = {
      {server_.settings(), false,
       "refusing the update endpoint " + server_.url("/release") + ": not an https address"},
      {fmt::format(R"({{"endpoints": ["http://example.test/r"], "pubkey": "{}"}})", pubkey), true,
       "refusing the update endpoint http://example.test/r: not an https address"},
      {fmt::format(R"({{"endpoints": ["ftp://127.0.0.1/r"], "pubkey": "{}"}})", pubkey), true,
       "refusing the update endpoint ftp://127.0.0.1/r: not an https address"},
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
      // Without its own version the updater could not tell an older release from a newer one.
      {server_.settings(), true, "the program's own version: bad major in ", ""},
      {server_.settings(), true, "the program's own version: bad minor in 0.x.1", "0.x.1"},
  };
  for (const Case& c : cases) {
    // A copy per case, so one case's loopback flag or version does not carry into the next.
    UpdaterOptions options = options_;
    options.allow_loopback_http = c.loopback_http;
    options.current_version = c.program_version;
    const auto u = Updater::create(c.settings, options);
    ASSERT_FALSE(u) << c.settings;
    EXPECT_EQ(u.error().chain(), c.error) << c.settings;
  }
  // No refused configuration reached the server: every case failed inside create().
  EXPECT_EQ(server_.release_hits(), 0);
  // The production form: https, the program's version and the defaults.
  UpdaterOptions production;
  production.current_version = "0.1.0";
  const auto ok = Updater::create(
      fmt::format(R"({{"endpoints": ["https://veltro.app/updates/stable/manifest.json"],)"
                  R"( "pubkey": "{}", "windows": {{"installMode": "passive"}}}})",
                  pubkey),
      production);
  ASSERT_TRUE(ok);
  // The install mode comes from "windows" -> "installMode" in the settings text.
  EXPECT_EQ(ok->settings().install_mode, "passive");
}

TEST_F(UpdaterTest, CheckAnswers) {
  struct Case {
    std::string what;
    ReleaseServer::Answer answer;
    std::optional<std::string> version;  // found
    std::string error;                   // when not found and not "nothing"
  };
  // Placed after `{"version": "0.2.0"` (19 bytes) and before "}", these 5000 spaces make a
  // 5020-byte body, over the 4096-byte cap.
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
       "the release description is not valid JSON: expected value at line 1 column 1"},
      {"no package for this platform",
       {200,
        R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://a", "signature": "x"}}})"},
       std::nullopt,
       "the release description has no package for windows-x86_64"},
      {"a package address that is not https",
       {200,
        R"({"version": "0.2.0", "platforms": {"windows-x86_64": {"url": "http://a.test/p", "signature": "x"}}})"},
       std::nullopt,
       "the package address in the release description is not an https address"},
      {"no version",
       {200, R"({"platforms": {}})"},
       std::nullopt,
       "the release description has no version"},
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
    // Sets what /release answers for the updater built below.
    server_.answer(c.answer);
    // A stalled server is given up at the check's time-out, which alone ends that wait.
    options_.check_timeout =
        c.answer.stall ? std::chrono::milliseconds(400) : std::chrono::seconds(60);
    const auto found = updater().check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error().chain(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(found) << c.what << ": " << found.error().chain();
    // A successful check() holds an optional release: a 204 gives success with nothing in it.
    ASSERT_EQ(found->has_value(), c.version.has_value()) << c.what;
    if (*found) {
      EXPECT_EQ((*found)->version, *c.version);
      EXPECT_EQ((*found)->notes, "Test notes");
      EXPECT_EQ((*found)->url, server_.url("/package.msi"));
      // The very bytes served: the signed manifest in them is judged on what was read.
      EXPECT_EQ((*found)->document, c.answer.body) << c.what;
    }
  }
  // The stalled case is the last, so its stall is released only after the loop, before the
  // fixture's teardown.
  server_.release_stall();
}

// Over TLS the server's certificate must lead to a trusted authority: the tests' own when it is
// given, the system's otherwise, which never signed it.
TEST_F(UpdaterTest, TlsTrustsOnlyTheGivenAuthority) {
  // A second server of its own, speaking TLS; loopback http is turned off so only its https
  // address is accepted.
  ReleaseServer tls(ReleaseServer::Transport::tls);
  tls.answer({200, tls.description("0.2.0")});
  options_.allow_loopback_http = false;
  options_.ca_file = ReleaseServer::ca_file();
  const auto u = Updater::create(tls.settings(), options_).value();
  const auto found = u.check();
  ASSERT_TRUE(found && *found) << (found ? "nothing found" : found.error().chain());
  // Trusted through the given authority, the download reaches the package (one package hit) and
  // stops only at installing.
  EXPECT_EQ(u.download_and_install(**found, {}, {}).error().chain(), kNotSupported);
  EXPECT_EQ(tls.package_hits(), 1);

  // With no authority file the system's store is used; release_hits stays at 1, so the refused
  // check never reached the handler.
  options_.ca_file.clear();
  const auto refused = Updater::create(tls.settings(), options_).value().check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().chain().starts_with("request to " + tls.url("/release") + " failed: "))
      << refused.error().chain();
  EXPECT_EQ(tls.release_hits(), 1);
  EXPECT_TRUE(download_dir_empty());
}

// The endpoint is /moved rather than /release; release_hits staying 0 shows the redirect was not
// followed, and the refusal comes from the transport as "Unsupported protocol".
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
  const auto found = Updater::create(settings, options_).value().check();
  ASSERT_FALSE(found);
  // The limit is on the headers' sum, 65536 bytes, not on any one line.
  EXPECT_EQ(found.error().chain(), "the headers from " + flood + " are larger than 65536 bytes");

  // Points the package address at /headers so the download meets the same flood.
  server_.answer({200, server_.description("0.2.0", "package.msi.minisig", "", "/headers")});
  const Updater u = updater();
  const auto done = u.download_and_install(u.check().value().value(), {}, {});
  ASSERT_FALSE(done);
  // The package's address is the release description's: no failure quotes it.
  EXPECT_EQ(done.error().chain(),
            "the headers from the package address are larger than 65536 bytes");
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
  // The trickle is about 50 bytes a second. Case one: the 1024-byte minimum is not met within the
  // one-second stall window. Case two: the 1-byte minimum is met, but the one-second total ends it
  // first.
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
    EXPECT_EQ(done.error().chain(), "request to the package address timed out") << c.what;
    EXPECT_TRUE(download_dir_empty()) << c.what;
  }
}

TEST_F(UpdaterTest, DownloadVerifiesThenAsksThenInstalls) {
  const std::string package = fixture("package.msi");
  std::string tampered = package;
  // Flipping one bit keeps the size, so only the signature check can catch it.
  tampered[10] ^= 0x01;
  struct Case {
    std::string what;
    std::string signature_file;
    std::string served;
    int status;
    std::uint64_t cap;
    bool approve;
    std::string error;
    bool approved;           // approve() was asked
    bool package_requested;  // the server saw the package's address
  };
  // 1 << 20 is a 1 MiB cap, large enough for the fixture package; the 1000-byte case shows the
  // package is larger than that.
  const Case cases[] = {
      {"prehashed signature", "package.msi.minisig", package, 200, 1 << 20, true,
       std::string(kNotSupported), true, true},
      {"legacy signature", "package.msi.legacy.minisig", package, 200, 1 << 20, true,
       std::string(kNotSupported), true, true},
      {"approval refused", "package.msi.minisig", package, 200, 1 << 20, false, "not this one",
       true, true},
      {"a tampered package", "package.msi.minisig", tampered, 200, 1 << 20, true,
       "the package's minisign signature does not verify", false, true},
      // What the signature file alone can refuse costs no download.
      {"another key's signature", "package.msi.otherkey.minisig", package, 200, 1 << 20, true,
       "the signature was made with another key than the one configured", false, false},
      {"a forged trusted comment", "package.msi.forged.minisig", package, 200, 1 << 20, true,
       "the signature's trusted comment does not verify", false, false},
      {"a package above the cap", "package.msi.minisig", package, 200, 1000, true,
       "the answer from the package address is larger than 1000 bytes", false, true},
      {"a missing package", "package.msi.minisig", "", 404, 1 << 20, true,
       "the package download answered HTTP 404", false, true},
  };
  for (const Case& c : cases) {
    // The server's counter persists across cases, so each case compares against its own starting
    // count.
    const int package_hits = server_.package_hits();
    server_.package(c.served, c.status);
    server_.answer({200, server_.description("0.2.0", c.signature_file)});
    options_.max_package_bytes = c.cap;
    const Updater u = updater();
    const auto found = u.check().value().value();
    std::uint64_t chunks = 0;
    bool finished = false;
    std::optional<DownloadedPackage> asked;
    // The three callbacks report progress as byte counts (summed into chunks), the end of the
    // download, and the verified package for approval; an error from approval becomes the call's
    // error.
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
      // Only approved packages reach here, so the hash and size are always those of the untampered
      // fixture.
      EXPECT_EQ(asked->sha512_hex, sha512_hex(package)) << c.what;
      EXPECT_EQ(asked->size, package.size()) << c.what;
      EXPECT_EQ(chunks, package.size()) << c.what;
      EXPECT_TRUE(finished) << c.what;
    }
    // Cases refused on the signature file alone never request the package.
    EXPECT_EQ(server_.package_hits() > package_hits, c.package_requested) << c.what;
    // Nothing is left behind in the download folder.
    EXPECT_TRUE(download_dir_empty()) << c.what;
  }
}

// The plugin's commands reach the updater directly, without the gate: the updater itself must
// refuse what is not an upgrade, in check() and again in download_and_install() for a release
// handed to it.
TEST_F(UpdaterTest, OnlyANewerReleaseIsOfferedOrInstalled) {
  struct Case {
    std::string offered;
    bool found;         // check() offers it
    std::string error;  // check()'s and download_and_install()'s, when it does not parse
  };
  // Ordering follows prerelease rules: 0.1.0-rc.1 sorts below 0.1.0 and is not offered, while
  // 0.1.1-beta is above it; "v2" and "1.2" do not parse.
  const Case cases[] = {
      {"0.0.1", false, ""},
      {"0.1.0", false, ""},
      {"0.1.0-rc.1", false, ""},
      {"0.1.1-beta", true, ""},
      {"0.2.0", true, ""},
      {"v2", false, "the release description's version is not a version"},
      {"1.2", false, "the release description's version is not a version"},
  };
  const Updater u = updater();
  for (const Case& c : cases) {
    server_.answer({200, server_.description(c.offered)});
    const auto found = u.check();
    const int package_hits = server_.package_hits();
    // Built by hand, not taken from check(), so download_and_install must apply the version rule
    // itself.
    AvailableRelease release;
    release.version = c.offered;
    release.url = server_.url("/package.msi");
    release.signature = base64(fixture("package.msi.minisig"));
    const auto done = u.download_and_install(release, {}, {});
    ASSERT_FALSE(done) << c.offered;
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.offered;
      EXPECT_EQ(found.error().chain(), c.error) << c.offered;
      EXPECT_EQ(done.error().chain(), c.error) << c.offered;
    } else if (c.found) {
      ASSERT_TRUE(found && *found) << c.offered;
      EXPECT_EQ((*found)->version, c.offered);
      EXPECT_EQ(done.error().chain(), kNotSupported) << c.offered;
    } else {
      ASSERT_TRUE(found) << c.offered << ": " << found.error().chain();
      EXPECT_FALSE(found->has_value()) << c.offered;
      EXPECT_EQ(done.error().chain(),
                "the release description's version is not newer than this program's 0.1.0")
          << c.offered;
    }
    // Only a newer release, the found cases, ever reaches the package.
    EXPECT_EQ(server_.package_hits() > package_hits, c.found) << c.offered;
  }
}

TEST_F(UpdaterTest, SecondDownloadAndInstallMeanwhileIsRefused) {
  server_.answer({200, server_.description("0.2.0")});
  const Updater first = updater();
  // A separate Updater, so the refusal below shows the in-progress guard is shared between
  // instances, not held by one object.
  const Updater second = updater();  // another road builds its own updater
  const AvailableRelease release = first.check().value().value();
  std::optional<Result<void>> meanwhile;
  // The second attempt runs inside the first's approval, while the first is still in progress.
  const auto done = first.download_and_install(release, {}, {}, [&](const DownloadedPackage&) {
    meanwhile = second.download_and_install(release, {}, {});
    return Result<void>();
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), kNotSupported);
  ASSERT_TRUE(meanwhile.has_value());
  ASSERT_FALSE(*meanwhile);
  EXPECT_EQ(meanwhile->error().chain(), "an update is already in progress");
  // Only the first downloaded the package; the refused second made no request.
  EXPECT_EQ(server_.package_hits(), 1);
  // A failed install gives its turn back.
  const auto after = second.download_and_install(release, {}, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().chain(), kNotSupported);
}

// The highest resident memory of this process since the last reset, in bytes.
std::uint64_t peak_resident_bytes() {
  // Linux only: VmHWM is the peak resident size in kB, so 4 kB reads as 4096 bytes; a missing line
  // gives 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool reset_peak_resident() {
  // Writing "5" to clear_refs resets the process's peak resident size; where the file cannot be
  // written, the test is skipped.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A legacy signature is verified over the whole file in memory; a large package must not make
// the updater's memory grow with it. Both signatures were made for another file, so neither
// verifies: the question is only what it costs to find out.
TEST_F(UpdaterTest, LargePackageDoesNotGrowMemory) {
  if (!reset_peak_resident()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  // A 16 MiB package; growth below 8 MiB shows the package was not held whole in memory.
  constexpr std::uint64_t kPackage = std::uint64_t{16} << 20;
  constexpr std::uint64_t kAllowedGrowth = kPackage / 2;
  server_.large_package(kPackage);
  struct Case {
    std::string signature_file;
    std::string error;
    std::uint64_t most_downloaded;  // the legacy cap also ends the download
  };
  const Case cases[] = {
      {"package.msi.legacy.minisig", legacy_too_large_message(), kMaxLegacySignedBytes},
      {"package.msi.minisig", "the package's minisign signature does not verify", kPackage},
  };
  for (const Case& c : cases) {
    server_.answer({200, server_.description("0.2.0", c.signature_file, "", "/large.msi")});
    const Updater u = updater();
    const AvailableRelease release = u.check().value().value();
    // Reset after check(), so the peak measures only the download and verification.
    ASSERT_TRUE(reset_peak_resident());
    const std::uint64_t before = peak_resident_bytes();
    std::uint64_t downloaded = 0;
    const auto done = u.download_and_install(
        release, [&](std::size_t n, std::optional<std::uint64_t>) { downloaded += n; }, {});
    // Right after the reset the peak equals the current size, so the difference is what the
    // download added.
    const std::uint64_t growth = peak_resident_bytes() - before;
    ASSERT_FALSE(done) << c.signature_file;
    EXPECT_EQ(done.error().chain(), c.error) << c.signature_file;
    EXPECT_LT(growth, kAllowedGrowth) << c.signature_file;
    // For the legacy signature the count must not exceed kMaxLegacySignedBytes, so the cap ends
    // the transfer rather than only refusing afterwards.
    EXPECT_LE(downloaded, c.most_downloaded) << c.signature_file;
    EXPECT_TRUE(download_dir_empty()) << c.signature_file;
  }
}

}  // namespace
}  // namespace veltro::updater
