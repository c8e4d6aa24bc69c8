/*
 * Tests apply_update against a scripted ReleaseUpdater. Each case sets a gate decision, whether an
 * updater can be obtained, and what the updater's check, package digest and install return. It
 * then compares the outcome text, the values passed to the refused-value log and the number of
 * installs. A second test re-enters apply_update from inside the updater's check, to show that the
 * ApplyGate turns away a concurrent apply and can be entered again afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "veltro/update/apply.h"
#include "veltro/update/device.h"

#include <fmt/format.h>

namespace veltro::apply_tests {
namespace {

using Outcome = std::expected<std::string, std::string>;

// A scripted updater that records how far the road went.
struct Script {
  // The defaults give the successful road: the check offers 0.2.0, and the package digest "abcdef"
  // is accepted against the decision's "ABCDEF", as the installed case shows.
  std::expected<std::optional<std::string>, std::string> check =
      std::optional<std::string>("0.2.0");
  std::string package_sha512 = "abcdef";
  std::expected<void, std::string> install = {};
  int checks = 0;
  int installs = 0;
};

class ScriptedUpdater final : public ReleaseUpdater {
 public:
  explicit ScriptedUpdater(Script& s) : s_(s) {}
  // Counts each check so the re-entry test can show that the refused apply never reached it.
  std::expected<std::optional<std::string>, std::string> check() override {
    ++s_.checks;
    return s_.check;
  }
  std::expected<void, std::string> download_and_install(const Approve& approve) override {
    // A refused approval returns before the install is counted, which is why the mismatch cases
    // expect zero installs.
    if (auto ok = approve(s_.package_sha512); !ok) return ok;
    ++s_.installs;
    return s_.install;
  }

 private:
  Script& s_;
};

// An installable decision for 0.2.0 whose expected digest is ABCDEF. The mandatory flag only
// changes the status and the flag, and the table expects both forms to take the same road.
UpdateGateResult allowed(bool mandatory = false) {
  return UpdateGateResult{true,      mandatory ? "mandatory" : "optional",
                          "0.2.0",   "https://x/p.msi",
                          "ABCDEF",  true,
                          mandatory, "m"};
}

TEST(ApplyUpdate, EveryOutcomeInOrder) {
  const std::string mismatch =
      "install failed: the release found does not match the verified "
      "manifest";
  const std::string not_a_version =
      "plumbing check failed: the release description's version is not a version";
  const std::string other_version =
      "install failed: the release description names another version than the verified "
      "manifest (0.2.0)";
  struct Case {
    std::string what;
    UpdateGateResult decision;
    std::function<void(Script&)> script;
    bool obtainable;
    Outcome outcome;
    int installs;
    // The endpoint's value that went to the log in place of the text, if one did.
    std::string refused = "";
  };
  const auto same = [](Script&) {};
  // Cases run from early refusals through updater availability, check and install results, and
  // then to the checks that the offered release matches the verified one. The context is built for
  // 0.1.0, so the offers 0.0.9 and " 0.1.0 " (trimmed) both report nothing to install.
  const Case cases[] = {
      {"refused", UpdateGateResult{false, "rejected", {}, {}, {}, false, false, "bad key"}, same,
       true, std::unexpected(std::string("refused: bad key")), 0},
      {"no install", UpdateGateResult{true, "deferred", "0.2.0", {}, {}, false, false, "wait"},
       same, true, Outcome("no install: wait"), 0},
      {"updater unavailable", allowed(), same, false,
       std::unexpected(std::string("updater unavailable: no plugin")), 0},
      {"check fails", allowed(), [](Script& s) { s.check = std::unexpected(std::string("down")); },
       true, std::unexpected(std::string("plumbing check failed: down")), 0},
      {"nothing to install", allowed(), [](Script& s) { s.check = std::nullopt; }, true,
       Outcome("plumbing reports nothing to install"), 0},
      {"install fails", allowed(),
       [](Script& s) { s.install = std::unexpected(std::string("msiexec")); }, true,
       std::unexpected(std::string("install failed: msiexec")), 1},
      {"installed", allowed(), same, true,
       Outcome("installed 0.2.0 (ML-DSA gate + minisign both verified)"), 1},
      {"mandatory takes the same road", allowed(true), same, true,
       Outcome("installed 0.2.0 (ML-DSA gate + minisign both verified)"), 1},
      {"an absent target is the empty text",
       [] {
         // The target is cleared and the check offers an empty text. The result is the
         // not-a-version failure, with an empty value logged, so an empty offer is judged as a bad
         // version.
         auto d = allowed();
         d.target.reset();
         return d;
       }(),
       [](Script& s) { s.check = std::optional<std::string>(""); }, true,
       std::unexpected(not_a_version), 0, "version: "},
      // The mends: the endpoint must offer the release the gate verified.
      {"another version than the target", allowed(),
       [](Script& s) { s.check = std::optional<std::string>("0.3.0"); }, true,
       std::unexpected(other_version), 0, "version: 0.3.0"},
      {"another package than the manifest's", allowed(),
       [](Script& s) { s.package_sha512 = "abcdee"; }, true,
       std::unexpected(mismatch + " (package SHA-512 abcdee, expected ABCDEF)"), 0},
      {"the manifest's digest without a package digest",
       [] {
         // An empty manifest digest does not match the package digest. The approval is refused,
         // and the message shows an empty expectation.
         auto d = allowed();
         d.artifact_sha512 = "";
         return d;
       }(),
       same, true, std::unexpected(mismatch + " (package SHA-512 abcdef, expected )"), 0},
      {"never a downgrade", allowed(),
       [](Script& s) { s.check = std::optional<std::string>("0.0.9"); }, true,
       Outcome("plumbing reports nothing to install"), 0},
      {"never the running version again", allowed(),
       [](Script& s) { s.check = std::optional<std::string>(" 0.1.0 "); }, true,
       Outcome("plumbing reports nothing to install"), 0},
      {"a version text that is no version", allowed(),
       [](Script& s) { s.check = std::optional<std::string>("v2"); }, true,
       std::unexpected(not_a_version), 0, "version: v2"},
  };
  const UpdateDeviceContext context = make_update_context("d");
  for (const Case& c : cases) {
    Script script;
    // Each case gets a fresh Script, edited before the updater is built, so counts never carry
    // over between rows.
    c.script(script);
    ApplyGate gate;
    // The updater refers to the local script, so installs counted inside apply_update can be read
    // back after the call.
    const ObtainUpdater obtain =
        [&]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
      if (!c.obtainable) return std::unexpected(std::string("no plugin"));
      return std::make_unique<ScriptedUpdater>(script);
    };
    std::string refused;
    // Field and value are appended with no separator between calls, so two log calls in one case
    // would show up as one joined string.
    const RefusedValueLog log = [&](std::string_view field, std::string_view value) {
      refused += fmt::format("{}: {}", field, value);
    };
    EXPECT_EQ(apply_update(c.decision, context, gate, obtain, log), c.outcome) << c.what;
    EXPECT_EQ(refused, c.refused) << c.what;
    EXPECT_EQ(script.installs, c.installs) << c.what;
    // Every road leaves the gate open for the next apply.
    EXPECT_TRUE(gate.try_enter()) << c.what;
  }
}

TEST(ApplyUpdate, SecondApplyWhileOneRunsIsRefused) {
  Script script;
  ApplyGate gate;
  const UpdateDeviceContext context = make_update_context("d");
  std::optional<std::expected<std::string, std::string>> inner;
  // The second apply starts while the first is inside the updater's check.
  struct Reentrant final : ReleaseUpdater {
    std::function<void()> during_check;
    std::expected<std::optional<std::string>, std::string> check() override {
      during_check();
      return std::optional<std::string>();
    }
    std::expected<void, std::string> download_and_install(const Approve&) override { return {}; }
  };
  const ObtainUpdater obtain =
      [&]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
    auto u = std::make_unique<Reentrant>();
    u->during_check = [&] {
      // The inner call passes no log callback. It is refused while the outer apply holds the gate,
      // before its updater's check runs, which the zero check count confirms.
      inner = apply_update(allowed(), context, gate, [&] {
        return std::expected<std::unique_ptr<ReleaseUpdater>, std::string>(
            std::make_unique<ScriptedUpdater>(script));
      });
    };
    return u;
  };
  EXPECT_EQ(apply_update(allowed(), context, gate, obtain),
            Outcome("plumbing reports nothing to install"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, Outcome(std::unexpect, "install failed: an update is already in progress"));
  EXPECT_EQ(script.checks, 0);
  // Decisions that install nothing never wait for the gate.
  ASSERT_TRUE(gate.try_enter());
  // The gate is still held from the try_enter above, and obtain is empty, so this passes only if a
  // decision that installs nothing returns before using either.
  EXPECT_EQ(apply_update(UpdateGateResult{true, "up_to_date", {}, {}, {}, false, false, "none"},
                         context, gate, {}),
            Outcome("no install: none"));
}

}  // namespace
}  // namespace veltro::apply_tests
