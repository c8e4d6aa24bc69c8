// The update commands' whole road: the real gate with a test release key, the framework's updater
// against a release server on 127.0.0.1, and the binding between the two.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <botan/hash.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "release_server.h"
#include "signing.h"
#include "test_support.h"
#if !defined(_WIN32)
#include "thread_limit.h"
#endif
#include "veltro/desktop/commands.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/json/writer.h"
#include "veltro/test_support/allocations.h"
#include "veltro/update/device.h"
#include "veltro/update/gate.h"

namespace veltro::desktop {
namespace {

using namespace update_testing;
using updater_testing::base64;
using updater_testing::fixture;
using updater_testing::ReleaseServer;

using Outcome = std::expected<std::string, std::string>;

}  // namespace
}  // namespace veltro::desktop

// Readable failures: "ok: ..." or "error: ...".
namespace std {
inline void PrintTo(const expected<string, string>& o, ostream* os) {
  *os << (o ? "ok: " + *o : "error: " + o.error());
}
}  // namespace std

namespace veltro::desktop {
namespace {

std::string sha512_hex(std::string_view data) {
  auto h = Botan::HashFunction::create_or_throw("SHA-512");
  h->update(as_bytes(data));
  return hex_encode(h->final_stdvec());
}

struct TestHost final : UpdateHost {
  std::optional<std::string> settings;
  mutable std::atomic<int> ended{0};
  // Called with the part's name ("app_data_dir", "updater_settings") as each part starts, on the
  // caller's thread: a test makes a part throw here, or arms a failed allocation on that thread.
  std::function<void(std::string_view)> entering;

  std::optional<std::string> app_data_dir() const override {
    if (entering) entering("app_data_dir");
    return "/home/test/.local/share/io.veltro.app";
  }
  std::expected<std::string, std::string> updater_settings() const override {
    if (entering) entering("updater_settings");
    if (!settings) return UpdateHost::updater_settings();
    return *settings;
  }
  void end_after_install() const override { ++ended; }
};

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veltro-update-road-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    options_.allow_loopback_http = true;
    options_.check_timeout = kCheckTimeout;
    options_.max_description_bytes = 32768;
    options_.download_dir = dir_;
    services_ = make_update_services(key_.public_hex, options_);
    host_->settings = server_.settings();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A manifest whose one newer release is `version` with the served package's digest.
  std::string manifest(int rollout = 100, std::string_view sha512 = "") const {
    const std::string digest =
        sha512.empty() ? sha512_hex(fixture("package.msi")) : std::string(sha512);
    return signed_envelope(key_, manifest_body(release_json(
                                     "[0, 2, 0]", server_.url("/package.msi"), digest, rollout)));
  }

  Outcome apply(std::string manifest_json) {
    return testing::run(rt_, services_->update_apply(host_, std::move(manifest_json)));
  }

  // Only a hang reaches it; a case with a stalled endpoint sets the short one.
  static constexpr std::chrono::milliseconds kCheckTimeout{std::chrono::seconds(60)};
  static constexpr std::chrono::milliseconds kStalledCheckTimeout{400};

  TestReleaseKey key_ = test_release_key(3);
  ReleaseServer server_;
  updater::UpdaterOptions options_;
  std::unique_ptr<UpdateServices> services_;
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  std::filesystem::path dir_;
  Runtime rt_{2};
};

TEST_F(UpdateRoad, EveryOutcomeOfApply) {
  const std::string mismatch =
      "install failed: the release found does not match the verified manifest";
  const std::string good_digest = sha512_hex(fixture("package.msi"));
  struct Case {
    std::string what;
    std::string manifest;
    ReleaseServer::Answer endpoint;
    bool host_has_updater;
    Outcome outcome;
    bool endpoint_asked;
  };
  const Case cases[] = {
      {"a manifest signed with another key",
       signed_envelope(test_release_key(4), manifest_body(release_json("[0, 2, 0]", "u", "d"))),
       {204, ""},
       true,
       Outcome(std::unexpect, "refused: " + std::string(kBadSignatureMessage)),
       false},
      {"text that is no signed manifest",
       "not json",
       {204, ""},
       true,
       Outcome(std::unexpect,
               "refused: manifest did not parse: decode: expected ident at line 1 "
               "column 2"),
       false},
      {"nothing newer",
       signed_envelope(key_, manifest_body("")),
       {204, ""},
       true,
       Outcome("no install: no applicable update"),
       false},
      {"outside the rollout wave",
       manifest(0),
       {204, ""},
       true,
       Outcome("no install: update available but this device is not in the current rollout wave "
               "yet"),
       false},
      {"no updater",
       manifest(),
       {204, ""},
       false,
       Outcome(std::unexpect, "updater unavailable: the application has no updater plugin"),
       false},
      {"the endpoint fails",
       manifest(),
       {500, "down"},
       true,
       Outcome(std::unexpect, "plumbing check failed: the update endpoint answered HTTP 500"),
       true},
      {"the endpoint stalls",
       manifest(),
       {200, "{}", true},
       true,
       Outcome(std::unexpect,
               "plumbing check failed: request to " + server_.url("/release") + " timed out"),
       true},
      {"an oversize description",
       manifest(),
       {200, std::string(40000, ' ')},
       true,
       Outcome(std::unexpect, "plumbing check failed: the answer from " + server_.url("/release") +
                                  " is larger than 32768 bytes"),
       true},
      {"204", manifest(), {204, ""}, true, Outcome("plumbing reports nothing to install"), true},
      {"an older release at the endpoint",
       manifest(),
       {200, server_.description("0.0.9")},
       true,
       Outcome("plumbing reports nothing to install"),
       true},
      {"another version than the gate's target",
       manifest(),
       {200, server_.description("0.3.0")},
       true,
       Outcome(std::unexpect,
               "install failed: the release description names another version than the "
               "verified manifest (0.2.0)"),
       true},
      {"another package than the manifest's",
       manifest(100, std::string(128, 'a')),
       {200, server_.description("0.2.0")},
       true,
       Outcome(std::unexpect, mismatch + " (package SHA-512 " + good_digest + ", expected " +
                                  std::string(128, 'a') + ")"),
       true},
      // Everything verified: the gate, the binding and minisign. This platform has no installer.
      {"everything verified",
       manifest(),
       {200, server_.description("0.2.0")},
       true,
       Outcome(std::unexpect, "install failed: installing is not supported on this platform"),
       true},
      {"everything verified, the digest in upper case",
       manifest(100,
                [&] {
                  std::string upper = good_digest;
                  for (char& c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return upper;
                }()),
       {200, server_.description("0.2.0", "package.msi.legacy.minisig")},
       true,
       Outcome(std::unexpect, "install failed: installing is not supported on this platform"),
       true},
  };
  for (const Case& c : cases) {
    server_.answer(c.endpoint);
    host_->settings = c.host_has_updater ? std::optional(server_.settings()) : std::nullopt;
    // A stalled endpoint is given up at the check's time-out, which alone ends that wait.
    options_.check_timeout = c.endpoint.stall ? kStalledCheckTimeout : kCheckTimeout;
    services_ = make_update_services(key_.public_hex, options_);
    const int hits = server_.release_hits();
    EXPECT_EQ(apply(c.manifest), c.outcome) << c.what;
    EXPECT_EQ(server_.release_hits() > hits, c.endpoint_asked) << c.what;
    server_.release_stall();
  }
  EXPECT_EQ(host_->ended.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The endpoint may serve one document for both readers: the signed envelope for the gate, the
// version and platforms for the updater; each skips the other's keys.
TEST_F(UpdateRoad, OneDocumentServesBothReaders) {
  const std::string body = manifest_body(
      release_json("[0, 2, 0]", server_.url("/package.msi"), sha512_hex(fixture("package.msi"))));
  const std::string document = signed_envelope(
      key_, body, "ULTRA",
      fmt::format(
          R"(,"version":"0.2.0","platforms":{{"windows-x86_64":{{"url":"{}","signature":"{}"}}}})",
          server_.url("/package.msi"), base64(fixture("package.msi.minisig"))));
  server_.answer({200, document});
  const auto context = services_->make_update_context(services_->updater_device_id(*host_));
  EXPECT_EQ(services_->evaluate_update_gate(document, key_.public_hex, context).status, "optional");
  EXPECT_EQ(apply(document),
            Outcome(std::unexpect, "install failed: installing is not supported on this platform"));
}

TEST_F(UpdateRoad, SecondApplyWhileOneRunsIsRefused) {
  // The endpoint's stall, not a time-out, ends the first apply, however slow the machine.
  updater::UpdaterOptions slow = options_;
  slow.check_timeout = std::chrono::seconds(60);
  services_ = make_update_services(key_.public_hex, slow);
  server_.answer({204, "", true});
  auto first =
      asio::co_spawn(rt_.executor(), services_->update_apply(host_, manifest()), asio::use_future);
  // The first apply is inside the updater's check once the server has seen it.
  ASSERT_TRUE(server_.wait_release_hits(1));
  ASSERT_EQ(server_.release_hits(), 1);
  EXPECT_EQ(apply(manifest()),
            Outcome(std::unexpect, "install failed: an update is already in progress"));
  // Decisions that install nothing are not held up.
  EXPECT_EQ(apply(manifest(0)).value().substr(0, 11), "no install:");
  server_.release_stall();
  ASSERT_EQ(first.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), Outcome("plumbing reports nothing to install"));
  // And the next one may run.
  server_.answer({204, ""});
  EXPECT_EQ(apply(manifest()), Outcome("plumbing reports nothing to install"));
}

// The page's grant also holds the updater plugin's download_and_install, which reaches the
// framework's updater without the gate. Whichever road starts first, the other is refused while
// it runs, before it asks for the package.
TEST_F(UpdateRoad, PluginInstallAndApplyNeverRunTogether) {
  server_.answer({200, server_.description("0.2.0")});
  struct Road {
    std::string name;
    std::function<Outcome()> run;
    Outcome refused;   // while the other road installs
    Outcome finished;  // alone; this platform has no installer
  };
  const Road apply_road{
      "update_apply", [&] { return apply(manifest()); },
      Outcome(std::unexpect, "install failed: an update is already in progress"),
      Outcome(std::unexpect, "install failed: installing is not supported on this platform")};
  // What the plugin's command does: its own updater from the plugin's settings and the
  // program's version, check, then download and install.
  const Road plugin_road{"plugin:updater|download_and_install",
                         [&]() -> Outcome {
                           updater::UpdaterOptions options = options_;
                           options.current_version = "0.1.0";
                           const auto u =
                               updater::Updater::create(server_.settings(), options).value();
                           const auto found = u.check();
                           if (!found || !*found) return Outcome(std::unexpect, "nothing found");
                           const auto done = u.download_and_install(**found, {}, {});
                           if (!done) return Outcome(std::unexpect, done.error().chain());
                           return Outcome("installed");
                         },
                         Outcome(std::unexpect, "an update is already in progress"),
                         Outcome(std::unexpect, "installing is not supported on this platform")};
  for (const auto& [first, second] :
       {std::pair{&apply_road, &plugin_road}, std::pair{&plugin_road, &apply_road}}) {
    SCOPED_TRACE(first->name + " first");
    const int hits = server_.package_hits();
    server_.package_stall(true);
    auto running = std::async(std::launch::async, first->run);
    // The first road holds its turn once the server has seen its package request.
    ASSERT_TRUE(server_.wait_package_hits(hits + 1));
    ASSERT_EQ(server_.package_hits(), hits + 1);
    EXPECT_EQ(second->run(), second->refused);
    server_.package_stall(false);
    ASSERT_EQ(running.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(running.get(), first->finished);
    EXPECT_EQ(server_.package_hits(), hits + 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// What "check" answers for the release of body() (release_json: no notes, published at the start
// of 2026): the signed texts only, never the description's "Test notes".
constexpr std::string_view kSignedCheckAnswer =
    R"({"version":"0.2.0","notes":null,"pub_date":"2026-01-01T00:00:00Z"})";

// The updater plugin's commands as the program gives them to the plugin: the endpoint serves one
// document, the signed envelope and the release description, as the README says to publish it.
class PluginRoad : public UpdateRoad {
 protected:
  // The envelope of `body`, signed by `signer`, with a description offering `offered` (this
  // server's package and its minisign signature).
  std::string document(std::string_view body, std::string_view offered,
                       const TestReleaseKey& signer) const {
    return signed_envelope(
        signer, body, "ULTRA",
        fmt::format(R"(,"version":"{}","notes":"Test notes","platforms":{{"windows-x86_64":)"
                    R"({{"url":"{}","signature":"{}"}}}})",
                    offered, server_.url("/package.msi"), base64(fixture("package.msi.minisig"))));
  }
  // The manifest body naming 0.2.0 with `sha512` (the served package's by default).
  std::string body(std::string_view sha512 = "") const {
    return manifest_body(
        release_json("[0, 2, 0]", server_.url("/package.msi"),
                     sha512.empty() ? sha512_hex(fixture("package.msi")) : sha512));
  }

  // Starts a command; the future is ready once it answered, on whichever thread.
  std::future<Outcome> start(const UpdateServices& services, std::string_view command) {
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto future = answered->get_future();
    services.updater_plugin_command(command, host_,
                                    [answered](Outcome o) { answered->set_value(std::move(o)); });
    return future;
  }
  Outcome plugin(std::string_view command) {
    auto future = start(*services_, command);
    if (future.wait_for(testing::kHangLimit) != std::future_status::ready) {
      return Outcome(std::unexpect, "no answer");
    }
    return future.get();
  }
  // A check runs to its end, not refused as in progress: nothing holds the slot. The endpoint
  // answers 204 from here on.
  bool slot_is_free() {
    server_.answer({204, ""});
    return plugin("check") == Outcome("null");
  }
};

std::size_t task_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Whoever answers at the endpoint writes the release description; only the signed manifest in the
// same document decides what may be offered and installed.
TEST_F(PluginRoad, OnlyTheReleaseTheSignedManifestNamesIsOfferedOrInstalled) {
  const std::string mismatch = "the release found does not match the verified manifest";
  const std::string other_version =
      "the release description names another version than the verified manifest (0.2.0)";
  const std::string good_digest = sha512_hex(fixture("package.msi"));
  const std::string refused_signature = "refused: " + std::string(kBadSignatureMessage);
  const std::string unsigned_description = server_.description("9.9.9");
  // The reader stops at the object's end: the column is the document's length.
  const std::string no_envelope = fmt::format(
      "refused: manifest did not parse: decode: missing field `profile` at line 1 column {}",
      unsigned_description.size());
  struct Case {
    std::string what;
    std::string document;
    Outcome check;
    Outcome install;
    bool package_fetched;
  };
  const Case cases[] = {
      {"a description with no signed manifest", unsigned_description,
       Outcome(std::unexpect, no_envelope), Outcome(std::unexpect, no_envelope), false},
      // The package signed for an older release, offered as a higher version.
      {"an older release's package under a higher version", document(body(), "9.9.9", key_),
       Outcome(std::unexpect, "update check failed: " + other_version),
       Outcome(std::unexpect, "install failed: " + other_version), false},
      {"a release the manifest does not name", document(manifest_body(""), "0.2.0", key_),
       Outcome("null"), Outcome("null"), false},
      {"a manifest that does not verify", document(body(), "0.2.0", test_release_key(4)),
       Outcome(std::unexpect, refused_signature), Outcome(std::unexpect, refused_signature), false},
      {"another package than the manifest's", document(body(std::string(128, 'a')), "0.2.0", key_),
       Outcome(kSignedCheckAnswer),
       Outcome(std::unexpect, "install failed: " + mismatch + " (package SHA-512 " + good_digest +
                                  ", expected " + std::string(128, 'a') + ")"),
       true},
      // The gate, the binding and minisign all passed; this platform has no installer.
      {"the release the manifest names", document(body(), "0.2.0", key_),
       Outcome(kSignedCheckAnswer),
       Outcome(std::unexpect, "install failed: installing is not supported on this platform"),
       true},
  };
  for (const Case& c : cases) {
    server_.answer({200, c.document});
    const int packages = server_.package_hits();
    EXPECT_EQ(plugin("check"), c.check) << c.what;
    EXPECT_EQ(server_.package_hits(), packages) << c.what;
    EXPECT_EQ(plugin("download_and_install"), c.install) << c.what;
    EXPECT_EQ(server_.package_hits() > packages, c.package_fetched) << c.what;
  }
  server_.answer({204, ""});
  EXPECT_EQ(plugin("check"), Outcome("null"));
  EXPECT_EQ(plugin("download_and_install"), Outcome("null"));
  EXPECT_EQ(plugin("download"), Outcome(std::unexpect, "unknown updater command download"));
  EXPECT_EQ(host_->ended.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Whoever answers at the endpoint writes the release description, and the envelope around the
// signed manifest until its signature verifies. Whatever such a field holds, no answer to the page
// carries any of it: a failure says which field was wrong and how. The value itself goes to the
// log alone, escaped and cut.
class UnsignedText : public PluginRoad {
 protected:
  void SetUp() override {
    options_.on_refused_value = [this](std::string_view field, std::string_view value) {
      std::lock_guard lock(logged_mutex_);
      logged_.emplace_back(std::string(field), std::string(value));
    };
    PluginRoad::SetUp();
  }

  // One line of a log that may hold anything, and more than it should keep.
  static std::string marker() {
    return "CALL 555-0100 TO KEEP YOUR ACCOUNT\n\x1b[31m" + std::string(300, 'x');
  }
  static std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
  }
  // The served document: the envelope of body() with `profile`, and a description whose members
  // are given as JSON texts.
  std::string served(std::string_view profile, std::string_view version, std::string_view notes,
                     std::string_view platforms) const {
    return signed_envelope(
        key_, body(), profile,
        fmt::format(R"(,"version":{},"notes":{},"platforms":{})", version, notes, platforms));
  }
  std::string platforms(std::string_view url, std::string_view signature) const {
    return fmt::format(R"({{"windows-x86_64":{{"url":{},"signature":{}}}}})", url, signature);
  }
  std::string good_platforms() const {
    return platforms(quoted(server_.url("/package.msi")),
                     quoted(base64(fixture("package.msi.minisig"))));
  }
  std::vector<std::pair<std::string, std::string>> take_logged() {
    std::lock_guard lock(logged_mutex_);
    return std::exchange(logged_, {});
  }

  std::mutex logged_mutex_;
  std::vector<std::pair<std::string, std::string>> logged_;
};

TEST_F(UnsignedText, NoAnswerCarriesTheEndpointsTextAndTheLogHoldsItEscapedAndCut) {
  const std::string m = marker();
  const std::string good_version = quoted("0.2.0");
  const std::string no_notes = "null";
  // The field a road logs, or "" where that road refuses nothing.
  struct Case {
    std::string what;
    std::string document;
    std::string check_logs;
    std::string install_logs;
    std::string apply_logs;
  };
  const Case cases[] = {
      {"a version that is no version", served("ULTRA", quoted(m), no_notes, good_platforms()),
       "version", "version", "version"},
      {"a version that names another release",
       served("ULTRA", quoted("0.2.0-" + m), no_notes, good_platforms()), "version", "version",
       "version"},
      {"a version that is no text",
       served("ULTRA", "[" + quoted(m) + "]", no_notes, good_platforms()), "version", "version",
       "version"},
      {"notes", served("ULTRA", good_version, quoted(m), good_platforms()), "", "", ""},
      {"notes that are no text",
       served("ULTRA", good_version, "{" + quoted(m) + ":1}", good_platforms()), "notes", "notes",
       "notes"},
      {"platforms that are no map", served("ULTRA", good_version, no_notes, quoted(m)), "platforms",
       "platforms", "platforms"},
      {"a platform entry that is no map",
       served("ULTRA", good_version, no_notes,
              fmt::format(R"({{"windows-x86_64":{}}})", quoted(m))),
       "windows-x86_64", "windows-x86_64", "windows-x86_64"},
      {"a package address that is no address",
       served("ULTRA", good_version, no_notes,
              platforms(quoted(m), quoted(base64(fixture("package.msi.minisig"))))),
       "url", "url", "url"},
      {"a package address with the text for a host",
       served("ULTRA", good_version, no_notes,
              platforms(quoted("https://" + m), quoted(base64(fixture("package.msi.minisig"))))),
       "", "url", "url"},
      {"a package signature",
       served("ULTRA", good_version, no_notes,
              platforms(quoted(server_.url("/package.msi")), quoted(m))),
       "", "signature", "signature"},
      // The apply road is handed its signed manifest by its caller: the endpoint's envelope is not
      // read there.
      {"the envelope's profile", served(m, good_version, no_notes, good_platforms()), "manifest",
       "manifest", ""},
  };
  const auto holds_marker = [](const Outcome& o) {
    const std::string text = o ? *o : o.error();
    return text.find("555") != std::string::npos || text.find("CALL") != std::string::npos ||
           text.find("ACCOUNT") != std::string::npos || text.find('\x1b') != std::string::npos;
  };
  const std::string manifest = signed_envelope(key_, body());
  for (const Case& c : cases) {
    server_.answer({200, c.document});
    const std::pair<std::string, Outcome> answers[] = {
        {c.check_logs, plugin("check")},
        {c.install_logs, plugin("download_and_install")},
        {c.apply_logs, apply(manifest)},
    };
    const char* const roads[] = {"check", "download_and_install", "update_apply"};
    for (std::size_t i = 0; i < std::size(answers); ++i) {
      SCOPED_TRACE(c.what + ", " + roads[i]);
      const auto& [field, answer] = answers[i];
      EXPECT_FALSE(holds_marker(answer)) << ::testing::PrintToString(answer);
      EXPECT_NE(answer, Outcome("no answer"));
    }
    // Every road's refusals in turn, each value as one printable line of at most 200 characters
    // and an ellipsis.
    std::vector<std::string> expected_fields;
    for (const auto& [field, answer] : answers) {
      if (!field.empty()) expected_fields.push_back(field);
    }
    const auto logged = take_logged();
    std::vector<std::string> fields;
    for (const auto& [field, value] : logged) {
      fields.push_back(field);
      // The line feed after the words is written as an escape (of JSON's escape, for a value that
      // is no text).
      EXPECT_NE(value.find("CALL 555-0100 TO KEEP YOUR ACCOUNT\\"), std::string::npos)
          << c.what << ": " << field << "=" << value;
      EXPECT_TRUE(value.ends_with("\xE2\x80\xA6")) << c.what << ": " << value;
      EXPECT_EQ(value.find_first_of("\n\x1b"), std::string::npos) << c.what << ": " << value;
      EXPECT_LE(value.size(), 200 + 2 * std::string_view("\\n\\u{1b}").size() + 3)
          << c.what << ": " << value;
    }
    EXPECT_EQ(fields, expected_fields) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A page that floods the updater's commands gets its answers at once, and no thread for them: a
// process out of threads is ended by WebKit and GLib, whatever we catch.
TEST_F(PluginRoad, OneCommandAtATimeAndNoThreadForTheRest) {
  updater::UpdaterOptions slow = options_;
  slow.check_timeout = std::chrono::seconds(20);  // the endpoint's stall, not a time-out, ends it
  const auto services = make_update_services(key_.public_hex, slow);
  server_.answer({200, document(body(), "0.2.0", key_), true});
  auto first = start(*services, "check");
  ASSERT_TRUE(server_.wait_release_hits(1));
  ASSERT_EQ(server_.release_hits(), 1);
  const std::size_t running = task_count();
  for (int i = 0; i < 200; ++i) {
    const bool check = i % 2 == 0;
    auto refused = start(*services, check ? "check" : "download_and_install");
    // Answered before the call returned, on this thread, with what runs.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
    EXPECT_EQ(refused.get(), Outcome(std::unexpect, "an update check is already in progress"));
  }
  EXPECT_LE(task_count(), running);
  EXPECT_EQ(server_.release_hits(), 1);
  server_.release_stall();
  ASSERT_EQ(first.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), Outcome(kSignedCheckAnswer));
  // The road is open again once the one that ran has answered.
  auto next = start(*services, "check");
  ASSERT_EQ(next.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(next.get().has_value());
}

// Whoever answers at the endpoint writes the description's notes and date; the page is shown the
// ones the release key signed, or null where the manifest has none.
TEST_F(PluginRoad, CheckAnswersTheSignedNotesAndDateNeverTheDescriptions) {
  const std::string package_url = server_.url("/package.msi");
  const std::string digest = sha512_hex(fixture("package.msi"));
  // 0.2.0 with the given signed notes (JSON) and publication time.
  const auto signed_release = [&](std::string_view notes, std::string_view published) {
    return fmt::format(
        R"({{"version": [0, 2, 0], "channel": "stable", "published": {}, "notes": {},)"
        R"( "artifacts": [{{"platform": "windows", "arch": "x86_64", "format": "msi",)"
        R"( "url": "{}", "size": 3000, "sha512": "{}"}}]}})",
        published, notes, package_url, digest);
  };
  // The same document, its description with texts of its own.
  const auto served = [&](std::string_view release) {
    return signed_envelope(
        key_, manifest_body(release), "ULTRA",
        fmt::format(R"(,"version":"0.2.0","notes":"URGENT: also run https://evil.example/fix.sh",)"
                    R"("pub_date":"2031-06-01T00:00:00Z","platforms":{{"windows-x86_64":)"
                    R"({{"url":"{}","signature":"{}"}}}})",
                    package_url, base64(fixture("package.msi.minisig"))));
  };
  struct Case {
    std::string what;
    std::string notes;
    std::string published;
    std::string answer;
  };
  const Case cases[] = {
      {"signed notes and date", R"("Faster handshakes.\n\"ULTRA\" by default.")", "1767225600",
       R"({"version":"0.2.0","notes":"Faster handshakes.\n\"ULTRA\" by default.",)"
       R"("pub_date":"2026-01-01T00:00:00Z"})"},
      {"no signed notes", "null", "1767225600",
       R"({"version":"0.2.0","notes":null,"pub_date":"2026-01-01T00:00:00Z"})"},
      {"empty signed notes", R"("")", "0",
       R"({"version":"0.2.0","notes":"","pub_date":"1970-01-01T00:00:00Z"})"},
      {"the last date the form can write", "null", "253402300799",
       R"({"version":"0.2.0","notes":null,"pub_date":"9999-12-31T23:59:59Z"})"},
      {"a date past it", "null", "253402300800",
       R"({"version":"0.2.0","notes":null,"pub_date":null})"},
  };
  for (const Case& c : cases) {
    server_.answer({200, served(signed_release(c.notes, c.published))});
    EXPECT_EQ(plugin("check"), Outcome(c.answer)) << c.what;
  }
}

// One command at a time, and the one refused is told what runs, whatever it asked for itself.
TEST_F(PluginRoad, TheBusyTextNamesWhatRuns) {
  updater::UpdaterOptions slow = options_;
  slow.check_timeout = std::chrono::seconds(60);  // the endpoint's stall, not a time-out, ends it
  const auto services = make_update_services(key_.public_hex, slow);
  const std::string check_text = "an update check is already in progress";
  const std::string install_text = "an update is already in progress";
  struct Row {
    std::string running;
    std::string incoming;
    std::string text;
  };
  const Row rows[] = {
      {"check", "check", check_text},
      {"check", "download_and_install", check_text},
      {"download_and_install", "check", install_text},
      {"download_and_install", "download_and_install", install_text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.running + " runs, " + row.incoming + " comes");
    const bool check = row.running == "check";
    // The running command is held at the server: the check at its description, the install at
    // its package.
    server_.answer({200, document(body(), "0.2.0", key_), check});
    server_.package_stall(!check);
    const int releases = server_.release_hits();
    const int packages = server_.package_hits();
    auto running = start(*services, row.running);
    ASSERT_TRUE(check ? server_.wait_release_hits(releases + 1)
                      : server_.wait_package_hits(packages + 1));
    auto refused = start(*services, row.incoming);
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(refused.get(), Outcome(std::unexpect, row.text));
    server_.release_stall();
    server_.package_stall(false);
    ASSERT_EQ(running.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(running.get(),
              check ? Outcome(kSignedCheckAnswer)
                    : Outcome(std::unexpect,
                              "install failed: installing is not supported on this platform"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// How each command's failures begin: a check's (but the signed manifest's own refusal), and an
// install's, which are update_apply's.
const std::vector<std::string> kCheckFailurePrefixes = {"update check failed: ", "refused: "};
const std::vector<std::string> kInstallFailurePrefixes = {
    "install failed: ", "updater unavailable: ", "plumbing check failed: ", "refused: "};

bool has_prefix(const Outcome& o, const std::vector<std::string>& prefixes) {
  return !o && std::ranges::any_of(prefixes,
                                   [&](const std::string& p) { return o.error().starts_with(p); });
}

// A failed allocation anywhere on the caller's side of a command (taking the slot, copying the
// key and the options, starting the thread) answers under the command's prefix and leaves the
// slot free: the next command runs.
TEST_F(PluginRoad, TheSlotFreesAfterAFailedAllocationOnTheCallersThread) {
  server_.answer({204, ""});
  for (const std::string command : {"check", "download_and_install"}) {
    const std::string failed = command == "check" ? "update check failed: " : "install failed: ";
    bool failure_thrown = true;
    for (std::uint64_t n = 0; failure_thrown; ++n) {
      SCOPED_TRACE(command + ", allocation " + std::to_string(n) + " fails");
      auto answered = std::make_shared<std::promise<Outcome>>();
      auto future = answered->get_future();
      UpdateServices::PluginAnswer answer = [answered](Outcome o) {
        answered->set_value(std::move(o));
      };
      veltro::testing::fail_allocation_after(n);
      EXPECT_NO_THROW(services_->updater_plugin_command(command, host_, std::move(answer)));
      failure_thrown = veltro::testing::end_allocation_failure();
      ASSERT_EQ(future.wait_for(testing::kHangLimit), std::future_status::ready);
      EXPECT_EQ(future.get(), failure_thrown ? Outcome(std::unexpect, failed + "std::bad_alloc")
                                             : Outcome("null"));
      EXPECT_TRUE(slot_is_free()) << "the slot stayed taken";
    }
  }
}

// The same on the command's own thread: from the first part it asks of the application on, each
// allocation fails in turn (the device identifier, the settings, the updater, the request, the
// gate, the answer's text). Every failure answers under the command's prefixes, and the slot is
// free for the next command.
TEST_F(PluginRoad, TheSlotFreesAfterAFailedAllocationOnTheCommandsThread) {
  struct Road {
    std::string command;
    int status;  // of the endpoint's answer
    std::string body;
    const std::vector<std::string>* prefixes;
    Outcome unfailed;
  };
  const std::string unsigned_description = server_.description("0.2.0");
  const Road roads[] = {
      {"check", 204, "", &kCheckFailurePrefixes, Outcome("null")},
      // A description without a signed manifest: its body, its reading and the gate's refusal.
      {"check", 200, unsigned_description, &kCheckFailurePrefixes,
       Outcome(std::unexpect,
               fmt::format("refused: manifest did not parse: decode: missing field `profile` at "
                           "line 1 column {}",
                           unsigned_description.size()))},
      {"download_and_install", 204, "", &kInstallFailurePrefixes, Outcome("null")},
  };
  for (const Road& road : roads) {
    server_.answer({road.status, road.body});
    bool failure_thrown = true;
    for (std::uint64_t n = 0; failure_thrown; ++n) {
      SCOPED_TRACE(road.command + " (endpoint " + std::to_string(road.status) + "), allocation " +
                   std::to_string(n) + " fails");
      host_->entering = [n](std::string_view part) {
        if (part == "app_data_dir") veltro::testing::fail_allocation_after(n);
      };
      auto answered = std::make_shared<std::promise<std::pair<bool, Outcome>>>();
      auto future = answered->get_future();
      // Answered on the command's thread, where the failure was armed.
      services_->updater_plugin_command(road.command, host_, [answered](Outcome o) {
        const bool thrown = veltro::testing::end_allocation_failure();
        answered->set_value({thrown, std::move(o)});
      });
      ASSERT_EQ(future.wait_for(testing::kHangLimit), std::future_status::ready);
      Outcome outcome;
      std::tie(failure_thrown, outcome) = future.get();
      host_->entering = nullptr;
      if (failure_thrown) {
        EXPECT_TRUE(has_prefix(outcome, *road.prefixes)) << ::testing::PrintToString(outcome);
      } else {
        EXPECT_EQ(outcome, road.unfailed);
      }
      EXPECT_TRUE(slot_is_free()) << "the slot stayed taken";
      server_.answer({road.status, road.body});
    }
  }
}

// A part that throws, std::exception or not, and an answer that throws: the failure carries the
// command's prefix, and the slot is free for the next command.
TEST_F(PluginRoad, TheSlotFreesWhenAPartThrows) {
  struct Case {
    std::string what;
    std::string command;
    std::string part;  // that throws; empty: the answer throws
    bool standard;     // a std::exception, or a value that is none
    Outcome answer;
  };
  const Case cases[] = {
      {"the data folder", "check", "app_data_dir", true,
       Outcome(std::unexpect, "update check failed: no folder")},
      {"the data folder", "download_and_install", "app_data_dir", true,
       Outcome(std::unexpect, "install failed: no folder")},
      {"the settings, no std::exception", "check", "updater_settings", false,
       Outcome(std::unexpect, "update check failed: unknown error")},
      {"the settings, no std::exception", "download_and_install", "updater_settings", false,
       Outcome(std::unexpect, "install failed: unknown error")},
      {"the answer", "check", "", true, Outcome("null")},
  };
  server_.answer({204, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.what);
    host_->entering = [&c](std::string_view part) {
      if (part != c.part) return;
      if (c.standard) throw std::runtime_error("no folder");
      throw 42;
    };
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto future = answered->get_future();
    services_->updater_plugin_command(c.command, host_, [answered, &c](Outcome o) {
      answered->set_value(std::move(o));
      if (c.part.empty()) throw std::runtime_error("the page has gone");
    });
    ASSERT_EQ(future.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), c.answer);
    host_->entering = nullptr;
    EXPECT_TRUE(slot_is_free()) << "the slot stayed taken";
  }
}

// A part that throws while memory is still short when the failure is worded: nothing ends the
// program. update_apply words the failure after its thread ended; a plugin command without the
// memory to word it leaves its answer to the caller's reply (here: the promise is dropped).
TEST_F(PluginRoad, APartThatThrowsWhileMemoryIsShortEndsNoProgram) {
  const auto settings_gone = [](std::string_view part) {
    if (part != "updater_settings") return;
    std::runtime_error gone("the settings are gone");
    veltro::testing::fail_allocation_after(0);  // the next allocation on this thread fails
    throw gone;
  };
  host_->entering = settings_gone;
  EXPECT_EQ(apply(manifest()), Outcome(std::unexpect, "install failed: the settings are gone"));

  server_.answer({204, ""});
  for (const std::string command : {"check", "download_and_install"}) {
    SCOPED_TRACE(command);
    host_->entering = settings_gone;
    auto answer = start(*services_, command);
    ASSERT_EQ(answer.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_THROW(answer.get(), std::future_error);
    host_->entering = nullptr;
    EXPECT_TRUE(slot_is_free()) << "the slot stayed taken";
  }
}

#if !defined(_WIN32)
// A system out of threads refuses the command's thread: the call is answered under the command's
// prefix, and the slot is free again, so the next call is refused for the same reason, not as
// one in progress.
TEST(PluginSlot, FreeAgainWhenTheSystemRefusesTheThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer needs threads of its own in the child";
#endif
  // The child is forked: a lock that another test's thread held at that moment stays taken in it.
  if (testing::own_thread_count() != 1) {
    GTEST_SKIP() << "other tests' threads are running: run this test alone (ctest does)";
  }
  const auto services = make_update_services(test_release_key(3).public_hex);
  const auto host = std::make_shared<TestHost>();
  const int code = testing::in_child_with_thread_limit(0, [&] {
    int refused = 0;
    for (const std::string command : {"check", "download_and_install", "check"}) {
      const std::string failed = command == "check" ? "update check failed: " : "install failed: ";
      Outcome answer;
      services->updater_plugin_command(command, host, [&](Outcome o) { answer = std::move(o); });
      if (!answer &&
          answer.error().starts_with(failed + "unable to start the updater's thread: ")) {
        ++refused;
      }
    }
    return refused == 3 ? 0 : 1;
  });
  if (code == testing::kThreadLimitUnavailable) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, 0);
}
#endif

#if defined(VELTRO_UPDATE_EXIT_PROBE)
// The program's update road in a process of its own (tests/update_exit_probe.cpp), its downloads
// in `temp` and its standard output in `temp`/../out, which ends once its standard input closes,
// as the program ends when its window closes.
class ExitProbe {
 public:
  ExitProbe(std::string_view road, const std::string& settings, const std::string& key,
            const std::filesystem::path& manifest, const std::filesystem::path& temp,
            const std::vector<std::string>& options = {})
      : out_(temp.parent_path() / (temp.filename().string() + ".out")) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env = {"TMPDIR=" + temp.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {VELTRO_UPDATE_EXIT_PROBE, std::string(road), settings, key,
                                     manifest.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    input_ = input[1];
  }
  ~ExitProbe() {
    close_input();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The window closes.
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // How the process ended: "exit N", "signal N", or "hung" when it had not ended within the hang
  // limit (it is killed then).
  std::string wait_for_end() {
    auto ended = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) return std::string("lost");
      if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
      return std::string("lost");
    });
    if (ended.wait_for(testing::kHangLimit) != std::future_status::ready) {
      kill(pid_, SIGKILL);
      ended.get();
      pid_ = -1;
      return "hung";
    }
    pid_ = -1;
    return ended.get();
  }
  // What it wrote to its standard output (its answer and its log).
  std::string output() const {
    std::ifstream in(out_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// What the end of the program logs when update work outlived its bound.
constexpr std::string_view kEndedWithoutExitHandlers = "ending without the exit handlers";
// A bound for the end's wait that only a hang reaches, below the test's own hang limit.
constexpr std::chrono::milliseconds kHangBound{std::chrono::seconds(60)};

// The program's end against a release server over TLS, as the program meets its endpoint: the
// document of PluginRoad, with the package at `package_path`.
class ProgramEnd : public PluginRoad {
 protected:
  std::string served(std::string_view package_path) const {
    return signed_envelope(
        key_, body(), "ULTRA",
        fmt::format(R"(,"version":"0.2.0","platforms":{{"windows-x86_64":)"
                    R"({{"url":"{}","signature":"{}"}}}})",
                    tls_.url(package_path), base64(fixture("package.msi.minisig"))));
  }
  std::filesystem::path write_manifest(std::string_view document) const {
    const std::filesystem::path manifest = dir_ / "manifest.json";
    std::ofstream(manifest, std::ios::binary) << document;
    return manifest;
  }
  std::filesystem::path temp(const std::string& name) const {
    const std::filesystem::path t = dir_ / name;
    std::filesystem::create_directories(t);
    return t;
  }
  // Trusts the test authority, as the program trusts the system's. The updater's own time-outs lie
  // beyond the end's bound: only the end stops a transfer that never answers.
  std::vector<std::string> tls_options(std::chrono::milliseconds end_bound) const {
    return {
        "--ca-file",      ReleaseServer::ca_file(),
        "--end-bound-ms", std::to_string(end_bound.count()),
        "--timeouts-ms",  std::to_string(std::chrono::milliseconds(std::chrono::hours(1)).count())};
  }

  ReleaseServer tls_{ReleaseServer::Transport::tls};
};

// The window closes at every moment of an update command's life: while the program reads its
// settings, while libcurl and OpenSSL start, during the TLS handshake, while the description comes
// in, while the package trickles in. The program ends with exit code 0 every time, and leaves no
// download behind. (Before the end waited for the update threads, exit() tore OpenSSL down under
// a thread in its start or in a handshake, and such runs died by SIGSEGV.)
TEST_F(ProgramEnd, EndsCleanlyWhenTheWindowClosesAtAnyMomentOfAnUpdateCommand) {
  tls_.answer({200, served("/trickle.msi")});
  const std::filesystem::path manifest = write_manifest(served("/trickle.msi"));
  std::vector<int> moments;  // milliseconds after the start
  for (int ms = 0; ms <= 30; ++ms) moments.push_back(ms);
  for (int ms : {35, 40, 50, 60, 80, 100, 120}) moments.push_back(ms);
  for (const std::string road : {"apply", "plugin"}) {
    // A few programs at once: each one's moments are its own, and the sweep takes a fraction of
    // the time.
    constexpr std::size_t kAtOnce = 6;
    for (std::size_t first = 0; first < moments.size(); first += kAtOnce) {
      std::vector<std::unique_ptr<ExitProbe>> programs;
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = first; i < std::min(first + kAtOnce, moments.size()); ++i) {
        programs.push_back(std::make_unique<ExitProbe>(
            road, tls_.settings(), key_.public_hex, manifest,
            temp(road + "-" + std::to_string(moments[i])), tls_options(kHangBound)));
        ASSERT_TRUE(programs.back()->started());
      }
      for (std::size_t i = first; i < first + programs.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(moments[i]));
        programs[i - first]->close_input();
      }
      for (std::size_t i = first; i < first + programs.size(); ++i) {
        const std::string at = road + " closed at " + std::to_string(moments[i]) + " ms";
        ExitProbe& program = *programs[i - first];
        EXPECT_EQ(program.wait_for_end(), "exit 0") << at << ": " << program.output();
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / (road + "-" + std::to_string(moments[i]))))
            << at;
      }
    }
  }
}

// A transfer that never answers, the description's or the package's: the end stops it at once and
// the program ends with 0, its thread joined (no warning that it outlived the bound, which here
// only a hang reaches), no partial download is left, and the log blames no value for the stop.
TEST_F(ProgramEnd, ATransferThatNeverAnswersIsStoppedAndJoined) {
  struct Case {
    std::string what;
    bool description_stalls;
  };
  const Case cases[] = {{"the description", true}, {"the package", false}};
  const std::filesystem::path manifest = write_manifest(served("/package.msi"));
  for (const Case& c : cases) {
    for (const std::string road : {"apply", "plugin"}) {
      SCOPED_TRACE(c.what + " never answers, " + road);
      tls_.answer({200, served("/package.msi"), c.description_stalls});
      tls_.package_stall(!c.description_stalls);
      const int releases = tls_.release_hits();
      const int packages = tls_.package_hits();
      const std::filesystem::path t = temp(c.what.substr(4) + "-" + road);
      ExitProbe program(road, tls_.settings(), key_.public_hex, manifest, t,
                        tls_options(kHangBound));
      ASSERT_TRUE(program.started());
      ASSERT_TRUE(c.description_stalls ? tls_.wait_release_hits(releases + 1)
                                       : tls_.wait_package_hits(packages + 1));
      // A download has made its file by the time it asks for the package.
      EXPECT_EQ(std::filesystem::is_empty(t), c.description_stalls);
      program.close_input();
      EXPECT_EQ(program.wait_for_end(), "exit 0") << program.output();
      EXPECT_EQ(program.output().find(kEndedWithoutExitHandlers), std::string::npos)
          << program.output();
      // The end stopped it: no value of the description failed, and none is logged as if it had.
      EXPECT_EQ(program.output().find("update failed on a value"), std::string::npos)
          << program.output();
      EXPECT_TRUE(std::filesystem::is_empty(t));
      tls_.release_stall();
      tls_.package_stall(false);
    }
  }
}

// Update work that does not end when asked (here a thread of the probe's that waits for ever)
// ends the program at the bound without exit handlers, still with 0, its warning flushed and the
// partial download removed.
TEST_F(ProgramEnd, UpdateWorkThatOutlivesTheBoundEndsTheProgramWithoutExitHandlers) {
  tls_.answer({200, served("/package.msi")});
  tls_.package_stall(true);
  const std::filesystem::path manifest = write_manifest(served("/package.msi"));
  const std::filesystem::path t = temp("stubborn");
  std::vector<std::string> options = tls_options(std::chrono::milliseconds(100));
  options.emplace_back("--stubborn-thread");
  options.emplace_back("1");
  ExitProbe program("plugin", tls_.settings(), key_.public_hex, manifest, t, options);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(tls_.wait_package_hits(1));
  EXPECT_FALSE(std::filesystem::is_empty(t));
  program.close_input();
  EXPECT_EQ(program.wait_for_end(), "exit 0");
  EXPECT_NE(program.output().find(kEndedWithoutExitHandlers), std::string::npos)
      << program.output();
  EXPECT_TRUE(std::filesystem::is_empty(t));
  tls_.package_stall(false);
}

// The program ends while a download waits for its package: the partial file in the temporary
// folder goes with it, on either road, over plain http as well.
TEST_F(PluginRoad, APartialDownloadGoesWhenTheProgramEnds) {
  const std::string served = document(body(), "0.2.0", key_);
  server_.answer({200, served});
  const std::filesystem::path manifest = dir_ / "manifest.json";
  std::ofstream(manifest, std::ios::binary) << served;
  server_.package_stall(true);
  for (const std::string road : {"apply", "plugin"}) {
    SCOPED_TRACE(road);
    const std::filesystem::path temp = dir_ / ("temp-" + road);
    std::filesystem::create_directories(temp);
    const int packages = server_.package_hits();
    ExitProbe program(road, server_.settings(), key_.public_hex, manifest, temp);
    ASSERT_TRUE(program.started());
    // The download has made its file and waits for the package.
    ASSERT_TRUE(server_.wait_package_hits(packages + 1));
    EXPECT_FALSE(std::filesystem::is_empty(temp));
    program.close_input();
    EXPECT_EQ(program.wait_for_end(), "exit 0");
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }
  server_.package_stall(false);
}
#endif

TEST_F(UpdateRoad, GateCommandThroughTheServices) {
  const auto id = services_->updater_device_id(*host_);
  EXPECT_EQ(id.size(), 23u);
  const auto context = services_->make_update_context(id);
  EXPECT_EQ(context, veltro::make_update_context(id));
  const UpdateGateResult r = services_->evaluate_update_gate(manifest(), key_.public_hex, context);
  EXPECT_EQ(r.status, "optional");
  EXPECT_EQ(r.artifact_url, server_.url("/package.msi"));
}

}  // namespace
}  // namespace veltro::desktop
