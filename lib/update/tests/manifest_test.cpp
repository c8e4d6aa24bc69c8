/*
 * Pins the JSON reading rules of the release, artifact, feature-flag, floor, manifest and
 * signed-envelope records. It runs texts through each reader and compares the exact error display,
 * position included. Each record accepts either an object with named keys in any order or an array
 * of its fields in declared order. Rows show which fields are required, which defaults apply, and
 * how type, range, duplicate and trailing-data errors are worded. The held-values tests then read
 * whole documents and compare the resulting structs, defaults included.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "veltro/json/cursor.h"
#include "veltro/update/manifest.h"

namespace veltro {
namespace {

// A document read with one record reader: the display text of its error, or "" on success.
using DocumentReader = std::function<std::string(std::string_view)>;

// Wraps a record reader as a whole-document reader, so text after the record is an error, and
// reduces the result to its error text.
template <typename T>
DocumentReader document(json::FaultOr<T> (*read)(json::Cursor&)) {
  return [read](std::string_view text) -> std::string {
    const auto got = json::read_document(text, read);
    return got ? std::string() : got.error().display();
  };
}

// The group names the case in failure output, and the input text is echoed next to it.
struct Row {
  const char* group;
  DocumentReader read;
  std::string text;
  std::string error;  // empty: accepted
};

void check(const Row& row) {
  // Missing-field errors point at the closing brace: {"published":1} is 15 characters long, hence
  // column 15.
  EXPECT_EQ(row.read(row.text), row.error) << row.group << ": " << row.text;
}

const DocumentReader kRelease = document(read_release);
const DocumentReader kArtifact = document(read_artifact);
const DocumentReader kFeature = document(read_feature_flag);
const DocumentReader kMinSupported = document(read_min_supported);
// The manifest and the envelope have their own document readers, so they are wrapped directly
// rather than through document().
const DocumentReader kManifest = [](std::string_view text) {
  const auto got = read_manifest_document(text);
  return got ? std::string() : got.error().display();
};
const DocumentReader kEnvelope = [](std::string_view text) {
  const auto got = read_signed_manifest_document(text);
  return got ? std::string() : got.error().display();
};

// The full format list as the unknown-variant error spells it, reused by the format row.
const std::string kFormats =
    "one of `dmg`, `pkg`, `msi`, `msix`, `appimage`, `deb`, `rpm`, `apk`, `aab`, `ipa`, "
    "`tarball`, `oci`";

TEST(ReleaseRecords, ReadingRules) {
  // Rollout must be an integer from 0 to 255, so null, 256, floats (even 5e1, shown as 50.0) and
  // strings fail. As an array, a release takes six fields; fewer give a length error, and a
  // seventh is trailing data. Errors come from the point reached, so a bad channel is reported
  // before missing fields, and version is the first missing field named. Channel takes a
  // lower-case name or a one-key object with a null value. Unknown keys are skipped even when
  // nested or repeated, but a known key given twice is an error.
  const Row rows[] = {
      {"minimal release", kRelease,
       R"({"version":[1,0,0],"channel":"stable","published":1,"artifacts":[]})", ""},
      {"rollout null", kRelease, R"({"rollout":null})",
       "invalid type: null, expected u8 at line 1 column 16"},
      {"rollout 256", kRelease, R"({"rollout":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {"rollout float", kRelease, R"({"rollout":50.0})",
       "invalid type: floating point `50.0`, expected u8 at line 1 column 16"},
      {"rollout exponent", kRelease, R"({"rollout":5e1})",
       "invalid type: floating point `50.0`, expected u8 at line 1 column 15"},
      {"rollout string", kRelease, R"({"rollout":"5"})",
       "invalid type: string \"5\", expected u8 at line 1 column 15"},
      {"array of six", kRelease, R"([[1,0,0],"stable",1,100,null,[]])", ""},
      {"array of five", kRelease, R"([[1,0,0],"stable",1,100,null])",
       "invalid length 5, expected struct Release with 6 elements at line 1 column 29"},
      {"array of three", kRelease, R"([[1,0,0],"stable",1])",
       "invalid length 5, expected struct Release with 6 elements at line 1 column 20"},
      {"array of four", kRelease, R"([[1,0,0],"stable",1,100])",
       "invalid length 5, expected struct Release with 6 elements at line 1 column 24"},
      {"array of seven", kRelease, R"([[1,0,0],"stable",1,100,null,[],7])",
       "trailing characters at line 1 column 33"},
      {"channel case", kRelease, R"({"channel":"Stable"})",
       "unknown variant `Stable`, expected one of `stable`, `beta`, `canary` at line 1 column 20"},
      {"channel object", kRelease,
       R"({"channel":{"beta":null},"version":[1,0,0],"published":0,"artifacts":[]})", ""},
      {"channel object value", kRelease, R"({"channel":{"beta":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 21"},
      {"channel null", kRelease, R"({"channel":null})", "expected value at line 1 column 12"},
      {"channel number", kRelease, R"({"channel":2})", "expected value at line 1 column 12"},
      {"channel array", kRelease, R"({"channel":[]})", "expected value at line 1 column 12"},
      {"channel empty object", kRelease, R"({"channel":{}})", "expected value at line 1 column 13"},
      {"notes twice", kRelease, R"({"notes":null,"notes":null})",
       "duplicate field `notes` at line 1 column 22"},
      {"nothing", kRelease, "{}", "missing field `version` at line 1 column 2"},
      {"version and channel missing", kRelease, R"({"published":1})",
       "missing field `version` at line 1 column 15"},
      {"channel error before missing", kRelease, R"({"channel":"x","published":1})",
       "unknown variant `x`, expected one of `stable`, `beta`, `canary` at line 1 column 15"},
      {"published negative", kRelease, R"({"published":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"published string", kRelease, R"({"published":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 17"},
      {"published beyond u64", kRelease, R"({"published":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34"},
      {"artifacts null", kRelease, R"({"artifacts":null})",
       "invalid type: null, expected a sequence at line 1 column 18"},
      {"unknown keys", kRelease,
       R"({"x":[[[{"y":null}]]],"version":[1,0,0],"x":1,"channel":"beta","published":0,)"
       R"("artifacts":[]})",
       ""},
      {"artifact of six", kArtifact, R"(["windows","x86_64","msi","u",1,"h"])", ""},
      {"artifact of five", kArtifact, R"(["windows","x86_64","msi","u",1])",
       "invalid length 5, expected struct Artifact with 7 elements at line 1 column 32"},
      {"url case", kArtifact,
       R"({"Url":"u","platform":"windows","arch":"x86_64","format":"msi","size":1,"sha512":"h"})",
       "missing field `url` at line 1 column 85"},
      {"escaped key", kArtifact,
       R"({"\u0075rl":"u","platform":"windows","arch":"x86_64","format":"msi","size":1,)"
       R"("sha512":"h"})",
       ""},
      {"format zip", kArtifact, R"({"format":"zip"})",
       "unknown variant `zip`, expected " + kFormats + " at line 1 column 16"},
      {"platform case", kArtifact, R"({"platform":"Windows"})",
       "unknown variant `Windows`, expected one of `macos`, `windows`, `linux`, `android`, "
       "`ios`, `server` at line 1 column 22"},
      {"arch name", kArtifact, R"({"arch":"arm64"})",
       "unknown variant `arm64`, expected one of `x86_64`, `aarch64`, `universal` at line 1 "
       "column 16"},
      {"minOs number", kArtifact, R"({"minOs":10})",
       "invalid type: integer `10`, expected a string at line 1 column 12"},
      {"flag of two", kFeature, R"(["k",[1,0,0]])", ""},
      {"flag empty array", kFeature, "[]",
       "invalid length 0, expected struct FeatureFlag with 5 elements at line 1 column 2"},
      {"flag without version", kFeature, R"({"key":"k"})",
       "missing field `minVersion` at line 1 column 11"},
      {"floor without version", kMinSupported, R"({"platform":"windows"})",
       "missing field `version` at line 1 column 22"},
      {"floor empty", kMinSupported, "{}", "missing field `platform` at line 1 column 2"},
      {"floor array", kMinSupported, R"(["windows",[0,1,0]])", ""},
  };
  for (const Row& row : rows) check(row);
}

TEST(ReleaseRecords, DefaultsAndHeldValues) {
  // Uses an object-form version, one artifact in array form and one in object form, an escaped
  // slash in a URL, and minOs null. Rollout and notes are left out.
  const auto r = json::read_document(
      R"({"version":{"major":1,"minor":2,"patch":3},"channel":"canary","published":7,)"
      R"("artifacts":[["linux","universal","tarball","u",0,"",""],)"
      R"({"platform":"server","arch":"aarch64","format":"oci","url":"\/x","size":5,"sha512":"s",)"
      R"("minOs":null}]})",
      read_release);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Rollout defaults to 100 when it is absent.
  EXPECT_EQ(r->rollout, 100);
  EXPECT_FALSE(r->notes.has_value());
  EXPECT_EQ(r->channel, ReleaseChannel::canary);
  ASSERT_EQ(r->artifacts.size(), 2u);
  // "" in the array form keeps an empty string, while null in the object form gives no value, so
  // the two stay distinct.
  EXPECT_EQ(r->artifacts[0], (Artifact{ArtifactPlatform::linux, ArtifactArch::universal,
                                       ArtifactFormat::tarball, "u", 0, "", std::string()}));
  EXPECT_EQ(r->artifacts[1], (Artifact{ArtifactPlatform::server, ArtifactArch::aarch64,
                                       ArtifactFormat::oci, "/x", 5, "s", std::nullopt}));

  // A rollout above 100 is kept as read. The reader enforces only the 0 to 255 range.
  const auto high = json::read_document(
      R"({"version":[1,0,0],"channel":"stable","published":1,"artifacts":[],"rollout":150})",
      read_release);
  EXPECT_EQ(high.value().rollout, 150);

  const auto flag = json::read_document(R"(["k",[1,0,0]])", read_feature_flag);
  // Missing trailing flag fields take defaults: rollout 100 and two absent options.
  EXPECT_EQ(flag.value(),
            (FeatureFlag{"k", Version{1, 0, 0, {}}, 100, std::nullopt, std::nullopt}));
  // name_of gives the same lower-case names that the readers accept.
  EXPECT_EQ(name_of(ArtifactFormat::oci), "oci");
  EXPECT_EQ(name_of(ReleaseChannel::beta), "beta");
}

TEST(ManifestDocuments, ReadingRules) {
  // schemaVersion, generatedAt, keyId and releases are required and reported in that order. The
  // array form needs these four of its six fields and treats a seventh as trailing data.
  // schemaVersion is a u32. The floor list may be absent but not null, and feature flags are
  // checked whenever present.
  const Row rows[] = {
      {"body nothing", kManifest, "{}", "missing field `schemaVersion` at line 1 column 2"},
      {"body without key and releases", kManifest, R"({"schemaVersion":1,"generatedAt":2})",
       "missing field `keyId` at line 1 column 35"},
      {"body array of four", kManifest, R"([1, 2, "k", []])", ""},
      {"body array of three", kManifest, R"([1, 2, "k"])",
       "invalid length 3, expected struct Manifest with 6 elements at line 1 column 11"},
      {"body array of seven", kManifest, R"([1,2,"k",[],[],[],0])",
       "trailing characters at line 1 column 19"},
      {"schema beyond u32", kManifest, R"({"schemaVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"floor null", kManifest,
       R"({"schemaVersion":1,"generatedAt":2,"keyId":"k","releases":[],"minSupported":null})",
       "invalid type: null, expected a sequence at line 1 column 81"},
      {"any order", kManifest, R"({"releases":[],"schemaVersion":1,"generatedAt":2,"keyId":"k"})",
       ""},
      {"unused flag still read", kManifest, R"([1,2,"k",[],[],[{"key":"x"}]])",
       "missing field `minVersion` at line 1 column 28"},
      {"envelope nothing", kEnvelope, "{}", "missing field `profile` at line 1 column 2"},
      {"envelope first missing", kEnvelope, R"({"profile":"ULTRA","body":"b"})",
       "missing field `keyId` at line 1 column 30"},
      {"profile before missing", kEnvelope, R"({"profile":"ultra"})",
       "unknown variant `ultra`, expected one of `BASE`, `STRONG`, `ULTRA` at line 1 column 19"},
      {"keyId twice", kEnvelope, R"({"keyId":"a","keyId":"a"})",
       "duplicate field `keyId` at line 1 column 21"},
      {"keyId case", kEnvelope, R"({"KeyId":"a","profile":"ULTRA","body":"b","signature":"s"})",
       "missing field `keyId` at line 1 column 58"},
      {"envelope array", kEnvelope, R"(["ULTRA","k","b","s"])", ""},
      {"envelope array of three", kEnvelope, R"(["ULTRA","k","b"])",
       "invalid length 3, expected struct SignedManifest with 4 elements at line 1 column 17"},
      {"envelope array of five", kEnvelope, R"(["ULTRA","k","b","s","x"])",
       "trailing characters at line 1 column 22"},
      {"envelope empty array", kEnvelope, "[]",
       "invalid length 0, expected struct SignedManifest with 4 elements at line 1 column 2"},
      {"body object", kEnvelope, R"({"body":{}})",
       "invalid type: map, expected a string at line 1 column 9"},
      {"signature number", kEnvelope, R"({"signature":5})",
       "invalid type: integer `5`, expected a string at line 1 column 15"},
      {"keyId null", kEnvelope, R"({"keyId":null})",
       "invalid type: null, expected a string at line 1 column 14"},
      {"body raw line feed", kEnvelope, "{\"body\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"profile object", kEnvelope,
       R"({"profile":{"ULTRA":null},"keyId":"k","body":"a\nb","signature":""})", ""},
      {"empty text", kEnvelope, "", "EOF while parsing a value at line 1 column 0"},
  };
  // The envelope fields are profile, keyId, body and signature, all required and reported in that
  // order. Profile is BASE, STRONG or ULTRA in upper case, or a one-key object with a null value.
  // The other three fields must be strings. A raw line feed inside a string is a control-character
  // error, while an escaped \n is accepted. An empty text fails at end of input, column 0.
  for (const Row& row : rows) check(row);
}

TEST(ManifestDocuments, HeldValues) {
  const auto env = read_signed_manifest_document(
      R"({"profile":{"ULTRA":null},"keyId":"k","body":"a\nb\"\u00e9","signature":"AB"})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (SignedManifest{VpnProfile::ULTRA, "k", "a\nb\"\xC3\xA9", "AB"}));

  const auto m = read_manifest_document(R"([1, 2, "k", []])");
  ASSERT_TRUE(m.has_value());
  // A four-element manifest array leaves the floor and flag lists empty.
  EXPECT_EQ(*m, (Manifest{1, 2, "k", {}, {}, {}}));
}

}  // namespace
}  // namespace veltro
