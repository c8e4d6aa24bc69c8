/*
 * Checks the signed manifest envelope. parse_signed_manifest reads the profile, keyId, body text
 * and hex signature, verify_signed_manifest checks the signature over the body's bytes with a
 * public key, and open_manifest decodes the body into a Manifest. The fixture loads a stored ULTRA
 * envelope and its key from the test data directory. Each test then varies one field at a time to
 * show which parts are signed, how strictly the signature text is read, what each error message
 * says and where its positions are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "veltro/crypto/primitives.h"
#include "veltro/json/writer.h"
#include "veltro/update/signed_manifest.h"

namespace veltro {
namespace {

// Envelopes signed once with fixed ML-DSA-44/65/87 test keys over the same pretty-printed body,
// which the envelope carries with \" and \n escapes.
std::string read_file(const std::string& name) {
  // Read in binary so the bytes arrive exactly as stored; trailing newlines are then dropped so
  // that a file ending in one still yields the bare hex or JSON text.
  std::ifstream in(std::string(VELTRO_UPDATE_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Bytes read_key(const std::string& profile) {
  return hex_decode(read_file("key_" + profile + ".hex")).value();
}

// Rebuilds the envelope text from the parsed fields, with the writer escaping the body again; the
// escape test below rewrites those escapes.
std::string envelope_text(const SignedManifest& m) {
  json::Writer w;
  w.begin_object()
      .key("profile")
      .string(kVpnProfileNames[profile_level(m.profile)])
      .key("keyId")
      .string(m.keyId)
      .key("body")
      .string(m.body)
      .key("signature")
      .string(m.signature)
      .end_object();
  return w.take();
}

class SignedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = parse_signed_manifest(read_file("manifest_ULTRA.json"));
    ASSERT_TRUE(parsed.has_value()) << update_error_message(parsed.error());
    ultra = std::move(*parsed);
    // release_key is a member initialiser that has already run by the time SetUp does; a failed
    // ASSERT in SetUp stops the test before its body.
    ASSERT_EQ(release_key.size(), 2592u);
  }
  const Bytes release_key = read_key("ULTRA");
  SignedManifest ultra;
};

TEST_F(SignedFixture, VerifiesThenOpens) {
  EXPECT_EQ(ultra.profile, VpnProfile::ULTRA);
  // The signature is hex text at two characters per byte, so 4627 bytes make 9254 characters.
  EXPECT_EQ(ultra.signature.size(), 2u * 4627);
  ASSERT_TRUE(verify_signed_manifest(ultra, release_key));

  const auto manifest = open_manifest(ultra);
  ASSERT_TRUE(manifest.has_value()) << update_error_message(manifest.error());
  EXPECT_EQ(manifest->schemaVersion, 1u);
  EXPECT_EQ(manifest->keyId, "veltro-release-2026");
  ASSERT_EQ(manifest->releases.size(), 2u);
  const Release& stable = manifest->releases[0];
  EXPECT_EQ(format_version(stable.version), "0.2.0");
  EXPECT_EQ(stable.rollout, 50);
  EXPECT_EQ(stable.notes, "Faster handshakes.\nNew \"ULTRA\" default for caf\xC3\xA9 Wi-Fi.");
  ASSERT_EQ(stable.artifacts.size(), 1u);
  EXPECT_EQ(stable.artifacts[0].platform, ArtifactPlatform::windows);
  EXPECT_EQ(stable.artifacts[0].format, ArtifactFormat::msi);
  EXPECT_EQ(stable.artifacts[0].minOs, "10.0.19041");
  EXPECT_EQ(format_version(manifest->releases[1].version), "0.3.0-beta.1");
  EXPECT_EQ(manifest->releases[1].rollout, 100);
  ASSERT_EQ(manifest->minSupported.size(), 1u);
  EXPECT_EQ(format_version(manifest->minSupported[0].version), "0.1.0");
  ASSERT_EQ(manifest->features.size(), 1u);
  EXPECT_EQ(manifest->features[0].key, "split_tunnel");
}

TEST_F(SignedFixture, SignatureTextMustBeExactHexOfEitherCase) {
  struct Case {
    const char* what;
    std::string signature;
    bool verifies;
  };
  std::string upper = ultra.signature;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string mixed = ultra.signature;
  // Upper-cases only the characters at even positions, so each byte's two digits differ in case.
  for (std::size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  std::string flipped = ultra.signature;
  // Always changes the character and keeps it a hex digit, so decoding succeeds and only the
  // signature check can reject it.
  flipped[100] = flipped[100] == '0' ? '1' : '0';
  // Hex of either case decodes; any change of length, any extra character or prefix and any
  // non-hex digit must fail rather than be trimmed or repaired.
  const Case cases[] = {
      {"lower case", ultra.signature, true},
      {"upper case", upper, true},
      {"mixed case", mixed, true},
      {"odd length", ultra.signature.substr(1), false},
      {"trailing blank", ultra.signature + " ", false},
      {"trailing newline", ultra.signature + "\n", false},
      {"0x prefix", "0x" + ultra.signature, false},
      {"non-hex digit", "g" + ultra.signature.substr(1), false},
      {"one digit changed", flipped, false},
      {"one byte short", ultra.signature.substr(2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SignedManifest m = ultra;
    m.signature = c.signature;
    EXPECT_EQ(verify_signed_manifest(m, release_key), c.verifies) << c.what;
  }
}

TEST_F(SignedFixture, OnlyTheBodyBytesAndTheKeyCount) {
  SignedManifest other_key_id = ultra;
  // keyId lies outside the signed bytes, so any value still verifies.
  other_key_id.keyId = "anything else";
  EXPECT_TRUE(verify_signed_manifest(other_key_id, release_key));

  SignedManifest changed = ultra;
  // Turns the first 50 in the body into 51: the body stays valid JSON, but one signed byte
  // differs.
  changed.body[changed.body.find("50")] = '5';
  changed.body[changed.body.find("50") + 1] = '1';
  EXPECT_FALSE(verify_signed_manifest(changed, release_key));

  // Re-encoding: the same manifest written compactly is other bytes.
  SignedManifest compact = ultra;
  // With the pretty-print newlines gone the manifest still opens, but the signature covered the
  // original bytes, so it no longer verifies.
  compact.body.erase(std::remove(compact.body.begin(), compact.body.end(), '\n'),
                     compact.body.end());
  ASSERT_TRUE(open_manifest(compact).has_value());
  EXPECT_FALSE(verify_signed_manifest(compact, release_key));

  SignedManifest base = ultra;
  base.profile = VpnProfile::BASE;
  EXPECT_FALSE(verify_signed_manifest(base, release_key));
  EXPECT_FALSE(verify_signed_manifest(ultra, read_key("STRONG")));
  EXPECT_FALSE(verify_signed_manifest(ultra, Bytes(release_key.begin(), release_key.end() - 1)));
}

TEST_F(SignedFixture, EnvelopeEscapesResolveToTheSignedBytes) {
  // The envelope carries the body with escapes; writing it again with other escapes (\u form for
  // every quotation mark) changes the envelope text, not the body bytes.
  std::string text = envelope_text(ultra);
  std::string reescaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\\"") == 0) {
      reescaped += "\\u0022";
      ++i;
    } else {
      reescaped += text[i];
    }
  }
  ASSERT_NE(reescaped, text);
  const auto again = parse_signed_manifest(reescaped);
  ASSERT_TRUE(again.has_value());
  // The decoded body matches the original byte for byte, so the signature still holds: it covers
  // the body, not the envelope text.
  EXPECT_EQ(again->body, ultra.body);
  EXPECT_TRUE(verify_signed_manifest(*again, release_key));
}

TEST(SignedProfiles, BaseAndStrongNeverVerifyAgainstTheReleaseKey) {
  const Bytes release_key = read_key("ULTRA");
  for (const std::string profile : {"BASE", "STRONG"}) {
    const auto m = parse_signed_manifest(read_file("manifest_" + profile + ".json"));
    ASSERT_TRUE(m.has_value());
    // Each profile's stored envelope verifies with its own key file and fails with the ULTRA key.
    EXPECT_TRUE(verify_signed_manifest(*m, read_key(profile))) << profile << " own key";
    EXPECT_FALSE(verify_signed_manifest(*m, release_key)) << profile << " release key";
  }
}

TEST(SignedManifestErrors, DecodeTextsAndPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines count from 1; empty text reports column 0, and the lowercase ultra is refused because
  // variant names are matched exactly.
  const Case cases[] = {
      {"", "decode: EOF while parsing a value at line 1 column 0"},
      {"not json", "decode: expected ident at line 1 column 2"},
      {"{}", "decode: missing field `profile` at line 1 column 2"},
      {R"({"profile":"ultra"})",
       "decode: unknown variant `ultra`, expected one of `BASE`, `STRONG`, `ULTRA` at line 1 "
       "column 19"},
  };
  for (const auto& c : cases) {
    const auto got = parse_signed_manifest(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind, UpdateError::Kind::Decode);
    EXPECT_EQ(update_error_message(got.error()), c.message);
  }
}

TEST(SignedManifestErrors, BodyPositionsCountWithinTheBody) {
  const auto env = parse_signed_manifest(
      R"({"profile":"ULTRA","keyId":"k","body":"{\n  \"schemaVersion\": x\n}","signature":""})");
  ASSERT_TRUE(env.has_value());
  const auto opened = open_manifest(*env);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(update_error_message(opened.error()), "decode: expected value at line 2 column 20");
}

TEST(SignedManifestErrors, VerifiedBodyThatIsNoManifestStillFailsToOpen) {
  Bytes seed(32, 0x42);
  const Bytes key = sig_public_key(2, seed).value();
  SignedManifest m{VpnProfile::ULTRA, "k", R"({"schemaVersion":1})", ""};
  // Signs the body with a key pair derived from one fixed seed, so verification passes and only
  // decoding can fail.
  m.signature = hex_encode(sig_sign(2, seed, as_bytes(m.body)).value());
  ASSERT_TRUE(verify_signed_manifest(m, key));
  const auto opened = open_manifest(m);
  ASSERT_FALSE(opened.has_value());
  // Column 19 is the closing brace of the 19-character body, where the missing field is noticed.
  EXPECT_EQ(update_error_message(opened.error()),
            "decode: missing field `generatedAt` at line 1 column 19");
}

TEST(UpdateErrorText, EveryVariant) {
  EXPECT_EQ(update_error_message(UpdateError::bad_signature()),
            "manifest signature verification failed");
  EXPECT_EQ(update_error_message(UpdateError::version("bad major in x")),
            "version: bad major in x");
  EXPECT_EQ(update_error_message(UpdateError::encode("e")), "encode: e");
  EXPECT_EQ(update_error_message(UpdateError::decode("d")), "decode: d");
  EXPECT_EQ(update_error_message(UpdateError::sign("s")), "sign: s");
}

}  // namespace
}  // namespace veltro
