/*
 * Tests evaluate_update_gate and evaluate_update_gate_release against manifests signed with test
 * keys. Each row fixes the manifest text and the pinned key and expects the whole decision record.
 * The release variant must return the same record, plus the signed texts of the named release
 * exactly when a target is named. Further tests check that those texts come from the release the
 * decision picks, pin the bad-signature message, and fix the JSON form of a record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "signing.h"
#include "veltro/update/device.h"
#include "veltro/update/gate.h"

namespace veltro::gate_tests {
namespace {

using namespace update_testing;

constexpr std::string_view kNoUpdate = "no applicable update";

// The artifact flag stands for both the URL and the digest, which these tests only ever expect
// together.
struct Expect {
  bool signature_ok;
  std::string status;
  std::optional<std::string> target;
  bool artifact;  // url and sha512 carried
  bool may_install;
  bool mandatory;
  std::string message;
};

// Compares field by field and tags each check with the case name, so a failing row shows which
// field differs.
void expect_record(const UpdateGateResult& r, const Expect& e, const std::string& what) {
  EXPECT_EQ(r.signature_ok, e.signature_ok) << what;
  EXPECT_EQ(r.status, e.status) << what;
  EXPECT_EQ(r.target, e.target) << what;
  if (e.artifact) {
    EXPECT_EQ(r.artifact_url, "https://example.test/pkg.msi") << what;
    // The digest is carried in the case it was signed with, "ABCdef", not normalised.
    EXPECT_EQ(r.artifact_sha512, "ABCdef") << what;
  } else {
    EXPECT_EQ(r.artifact_url, std::nullopt) << what;
    EXPECT_EQ(r.artifact_sha512, std::nullopt) << what;
  }
  EXPECT_EQ(r.may_install, e.may_install) << what;
  EXPECT_EQ(r.mandatory, e.mandatory) << what;
  EXPECT_EQ(r.message, e.message) << what;
}

TEST(UpdateGate, EveryOutcomeRow) {
  // Keys from two different seeds. Manifests signed by the other key must fail against the pinned
  // one.
  const TestReleaseKey key = test_release_key(7);
  const TestReleaseKey other = test_release_key(8);
  const std::string url = "https://example.test/pkg.msi";
  // By default a 0.2.0 release at full rollout, newer than the context's 0.1.0. Rollout 0 puts
  // this device outside the wave.
  const auto newer = [&](int rollout = 100, std::string_view version = "[0, 2, 0]") {
    return release_json(version, url, "ABCdef", rollout);
  };
  const std::string bad_signature(kBadSignatureMessage);
  const Expect rejected_bad_sig{false, "rejected", std::nullopt, false,
                                false, false,      bad_signature};

  struct Case {
    std::string what;
    std::string manifest;
    std::string key;
    Expect expect;
  };
  // The pinned key is checked before the manifest is read, so even "not json" yields the hex
  // error, and parse errors come next. In these rows every signature or profile failure, and even
  // a signed body that is no manifest, ends in the single bad-signature rejection.
  const Case cases[] = {
      {"odd key, even for text that is no JSON",
       "not json",
       key.public_hex.substr(1),
       {false, "rejected", std::nullopt, false, false, false,
        "pinned key is not valid hex: Odd number of digits"}},
      {"a key character that is not hex",
       "not json",
       "zz" + key.public_hex.substr(2),
       {false, "rejected", std::nullopt, false, false, false,
        "pinned key is not valid hex: Invalid character 'z' at position 0"}},
      {"an empty manifest text",
       "",
       key.public_hex,
       {false, "rejected", std::nullopt, false, false, false,
        "manifest did not parse: decode: EOF while parsing a value at line 1 column 0"}},
      {"signed with another key", signed_envelope(other, manifest_body(newer())), key.public_hex,
       rejected_bad_sig},
      {"a BASE profile never verifies against the ML-DSA-87 key",
       signed_envelope(key, manifest_body(newer()), "BASE"), key.public_hex, rejected_bad_sig},
      {"a signed body that is no manifest", signed_envelope(key, R"({"schemaVersion": 1})"),
       key.public_hex, rejected_bad_sig},
      {"nothing newer, no floor",
       signed_envelope(key, manifest_body(newer(100, "[0, 1, 0]"))),
       key.public_hex,
       {true, "up_to_date", std::nullopt, false, false, false, std::string(kNoUpdate)}},
      {"nothing newer, at the floor",
       signed_envelope(key, manifest_body(newer(100, "[0, 1, 0]"), "[0, 1, 0]")),
       key.public_hex,
       {true, "up_to_date", std::nullopt, false, false, false, std::string(kNoUpdate)}},
      {"nothing newer, below the floor",
       signed_envelope(key, manifest_body(newer(100, "[0, 1, 0]"), "[0, 5, 0]")),
       key.public_hex,
       {true, "unsupported", std::nullopt, false, false, false, std::string(kNoUpdate)}},
      {"outside the rollout",
       signed_envelope(key, manifest_body(newer(0))),
       key.public_hex,
       {true, "deferred", "0.2.0", false, false, false,
        "update available but this device is not in the current rollout wave yet"}},
      {"optional",
       signed_envelope(key, manifest_body(newer())),
       key.public_hex,
       {true, "optional", "0.2.0", true, true, false, "optional update available"}},
      {"mandatory below the floor, rollout 0",
       signed_envelope(key, manifest_body(newer(0), "[1, 0, 0]")),
       key.public_hex,
       {true, "mandatory", "0.2.0", true, true, true,
        "mandatory update: current build is below the security floor"}},
      {"a pre-release target",
       signed_envelope(key, manifest_body(newer(100, R"([0, 2, 0, ["rc", "1"]])"))),
       key.public_hex,
       {true, "optional", "0.2.0-rc.1", true, true, false, "optional update available"}},
      {"the key with blanks and a line break around it",
       signed_envelope(key, manifest_body(newer())),
       " \t" + key.public_hex + "\r\n",
       {true, "optional", "0.2.0", true, true, false, "optional update available"}},
      {"the key in upper case",
       signed_envelope(key, manifest_body(newer())),
       [&] {
         // Upper-case hex is accepted like lower case. The row before shows that blanks and line
         // breaks around the key are trimmed.
         std::string upper = key.public_hex;
         for (char& ch : upper)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }(),
       {true, "optional", "0.2.0", true, true, false, "optional update available"}},
  };
  // The context is for 0.1.0, so a 0.1.0 release means nothing newer. A floor of 0.5.0 then makes
  // the build unsupported. A newer release under a 1.0.0 floor becomes mandatory and installable
  // even at rollout 0, so the floor outranks the rollout wave.
  const UpdateDeviceContext context = make_update_context("device-1");
  for (const Case& c : cases) {
    expect_record(evaluate_update_gate(c.manifest, c.key, context), c.expect, c.what);
    // The same record with the signed texts of the release it names, exactly when it names one.
    const GatedRelease gated = evaluate_update_gate_release(c.manifest, c.key, context);
    EXPECT_EQ(gated.result, evaluate_update_gate(c.manifest, c.key, context)) << c.what;
    // Rows that name a target expect no notes and the published value 1767225600 of the test
    // release.
    const std::optional<SignedReleaseTexts> texts =
        c.expect.target ? std::optional(SignedReleaseTexts{std::nullopt, 1767225600})
                        : std::nullopt;
    EXPECT_EQ(gated.release, texts) << c.what;
  }
}

// The texts come from the release the decision names, not from another one in the manifest.
TEST(UpdateGate, SignedTextsAreThoseOfTheNamedRelease) {
  const TestReleaseKey key = test_release_key(7);
  // Builds one release with a single Windows x86_64 artifact. The version and notes are inserted
  // as raw JSON.
  const auto release = [](std::string_view version, std::string_view channel, int published,
                          std::string_view notes) {
    return fmt::format(
        R"({{"version": {}, "channel": "{}", "published": {}, "notes": {}, "artifacts": [)"
        R"({{"platform": "windows", "arch": "x86_64", "format": "msi", "url": "https://x/p.msi",)"
        R"( "size": 1, "sha512": "ab"}}]}})",
        version, channel, published, notes);
  };
  // Stable 0.2.0, stable 0.3.0 with escaped notes, and beta 0.4.0. The stable context picks 0.3.0,
  // so the texts must be 0.3.0's notes unescaped to UTF-8 with published 3, and not the values of
  // 0.2.0 or of the beta.
  const std::string releases = release("[0, 2, 0]", "stable", 2, R"("two")") + "," +
                               release("[0, 3, 0]", "stable", 3, R"("three \u2014 signed")") + "," +
                               release("[0, 4, 0]", "beta", 4, R"("a beta")");
  const GatedRelease gated = evaluate_update_gate_release(
      signed_envelope(key, manifest_body(releases)), key.public_hex, make_update_context("d"));
  EXPECT_EQ(gated.result.target, "0.3.0");
  EXPECT_EQ(gated.release, (SignedReleaseTexts{"three \xE2\x80\x94 signed", 3}));
}

TEST(UpdateGate, BadSignatureMessageHasTheEmDash) {
  // The dash is spelled as raw UTF-8 bytes, so the constant must hold those bytes rather than an
  // escape.
  EXPECT_EQ(kBadSignatureMessage,
            "manifest ML-DSA signature did NOT verify against the pinned release key "
            "\xE2\x80\x94 refusing");
}

TEST(UpdateGateJson, AllEightKeysInOrderRawUtf8) {
  UpdateGateResult r;
  r.status = "rejected";
  r.message = std::string(kBadSignatureMessage);
  EXPECT_EQ(update_gate_result_json(r),
            R"({"signature_ok":false,"status":"rejected","target":null,"artifact_url":null,)"
            R"("artifact_sha512":null,"may_install":false,"mandatory":false,"message":)"
            "\"manifest ML-DSA signature did NOT verify against the pinned release key \xE2\x80\x94"
            " refusing\"}");
  // Quotes inside values are backslash-escaped, and the keys keep the same fixed order as in the
  // first record.
  r = UpdateGateResult{true, "mandatory", "1.2.0-rc.1", "https://x/\"y\".msi",
                       "ab", true,        true,         "m"};
  EXPECT_EQ(update_gate_result_json(r),
            R"({"signature_ok":true,"status":"mandatory","target":"1.2.0-rc.1",)"
            R"("artifact_url":"https://x/\"y\".msi","artifact_sha512":"ab","may_install":true,)"
            R"("mandatory":true,"message":"m"})");
}

}  // namespace
}  // namespace veltro::gate_tests
