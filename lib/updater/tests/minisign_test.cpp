#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "install.h"
#include "test_files.h"
#include "veltro/updater/minisign.h"

namespace veltro::updater {
namespace {

// Fixtures made once with Debian's minisign and a throw-away test key: package.msi signed in the
// prehashed form (package.msi.minisig), in the legacy form (-l, package.msi.legacy.minisig) and
// with a second key (package.msi.otherkey.minisig); package.msi.forged.minisig is the prehashed one
// with its trusted comment changed. test.pub is the test key's public-key file.
using updater_testing::fixture;

MinisignPublicKey test_key() {
  return parse_minisign_public_key(fixture("test.pub")).value();
}

TEST(Minisign, BothFormsVerifyAndEveryFlippedPartIsRefused) {
  const std::string package = fixture("package.msi");
  for (const char* name : {"package.msi.minisig", "package.msi.legacy.minisig"}) {
    SCOPED_TRACE(name);
    const MinisignSignature good = parse_minisign_signature(fixture(name)).value();
    EXPECT_EQ(good.prehashed, std::string(name) == "package.msi.minisig");
    ASSERT_TRUE(minisign_verify(test_key(), good, as_bytes(package)));

    struct Case {
      const char* what;
      std::function<void(MinisignSignature&, std::string&)> spoil;
      const char* error;
    };
    const Case cases[] = {
        {"a byte of the file", [](auto&, std::string& data) { data[100] ^= 0x01; },
         "the package's minisign signature does not verify"},
        {"the last byte of the file",
         [](auto&, std::string& data) { data.back() = static_cast<char>(data.back() ^ 0x7F); },
         "the package's minisign signature does not verify"},
        {"a byte appended to the file", [](auto&, std::string& data) { data.push_back('x'); },
         "the package's minisign signature does not verify"},
        {"a byte of the signature", [](MinisignSignature& s, auto&) { s.signature[5] ^= 0x01; },
         "the signature's trusted comment does not verify"},
        {"the trusted comment", [](MinisignSignature& s, auto&) { s.trusted_comment += "!"; },
         "the signature's trusted comment does not verify"},
        {"the global signature", [](MinisignSignature& s, auto&) { s.global_signature[0] ^= 0x01; },
         "the signature's trusted comment does not verify"},
        {"the key id", [](MinisignSignature& s, auto&) { s.key_id[7] ^= 0x01; },
         "the signature was made with another key than the one configured"},
        // Claiming the other form: the signature covers other bytes.
        {"the algorithm", [](MinisignSignature& s, auto&) { s.prehashed = !s.prehashed; },
         "the package's minisign signature does not verify"},
    };
    for (const Case& c : cases) {
      MinisignSignature sig = good;
      std::string data = package;
      c.spoil(sig, data);
      const auto result = minisign_verify(test_key(), sig, as_bytes(data));
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
    }
  }
}

TEST(Minisign, FileVerificationMatchesTheInMemoryOne) {
  const std::string path = std::string(VELTRO_UPDATER_TEST_DATA) + "/package.msi";
  for (const char* name : {"package.msi.minisig", "package.msi.legacy.minisig"}) {
    const MinisignSignature sig = parse_minisign_signature(fixture(name)).value();
    EXPECT_TRUE(minisign_verify_file(test_key(), sig, path)) << name;
  }
  // The file form checks the signer itself, whoever calls it: another key's signature and a forged
  // trusted comment over a good package are refused with the in-memory form's texts.
  for (const char* name : {"package.msi.otherkey.minisig", "package.msi.forged.minisig"}) {
    const MinisignSignature sig = parse_minisign_signature(fixture(name)).value();
    const auto in_memory = minisign_verify(test_key(), sig, as_bytes(fixture("package.msi")));
    const auto from_file = minisign_verify_file(test_key(), sig, path);
    ASSERT_FALSE(in_memory) << name;
    ASSERT_FALSE(from_file) << name;
    EXPECT_EQ(from_file.error().message(), in_memory.error().message()) << name;
  }
  const MinisignSignature good = parse_minisign_signature(fixture("package.msi.minisig")).value();
  EXPECT_FALSE(minisign_verify_file(test_key(), good, path + ".missing"));
}

// A download being checked can still be removed, as the end of the program removes one that is
// still in progress: the reading goes on, and the name is gone once the reader closes.
TEST(Minisign, ADownloadBeingReadCanBeRemoved) {
  const std::string path = ::testing::TempDir() + "veltro-minisign-being-read.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << "package";
  }
  std::FILE* file = detail::open_download_for_reading(path);
  ASSERT_NE(file, nullptr);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(path, ec)) << ec.message();
  char text[16] = {};
  EXPECT_EQ(std::string(text, std::fread(text, 1, sizeof text, file)), "package");
  std::fclose(file);
  EXPECT_FALSE(std::filesystem::exists(path, ec));
  std::filesystem::remove(path, ec);
}

// The legacy form is verified over the whole file in memory: above the cap it is refused before
// the file is read, and the refusal names the form that has no such limit. The prehashed form
// reads any size in pieces.
TEST(Minisign, LegacyFormIsRefusedAboveItsCap) {
  const std::string path = ::testing::TempDir() + "veltro-minisign-legacy-cap.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(kMaxLegacySignedBytes + 1, 'x');
  }
  const auto legacy = parse_minisign_signature(fixture("package.msi.legacy.minisig")).value();
  const auto refused = minisign_verify_file(test_key(), legacy, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), legacy_too_large_message());
  EXPECT_NE(legacy_too_large_message().find("prehashed"), std::string::npos);
  const auto prehashed = parse_minisign_signature(fixture("package.msi.minisig")).value();
  const auto read = minisign_verify_file(test_key(), prehashed, path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(), "the package's minisign signature does not verify");
  std::remove(path.c_str());
}

TEST(Minisign, AnotherKeysSignatureIsRefusedByKeyId) {
  const MinisignSignature other =
      parse_minisign_signature(fixture("package.msi.otherkey.minisig")).value();
  const auto result = minisign_verify(test_key(), other, as_bytes(fixture("package.msi")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the signature was made with another key than the one configured");
}

TEST(Minisign, MalformedFilesAreRefused) {
  const std::string sig = fixture("package.msi.minisig");
  const std::string key = fixture("test.pub");
  const std::string key_line = key.substr(key.find('\n') + 1);
  EXPECT_TRUE(parse_minisign_public_key(key_line));  // the key line alone serves too
  for (const std::string& bad :
       {std::string(), std::string("untrusted comment: x\n"), key.substr(0, key.size() - 5),
        "untrusted comment: x\n" + sig.substr(sig.find('\n') + 1, 30) + "\n",
        // a signature file is no public key
        sig}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
  const std::string first = sig.substr(0, sig.find('\n') + 1);
  for (const std::string& bad :
       {std::string(), first, key, sig.substr(0, sig.rfind("trusted comment")),
        // "trusted comment" line replaced by a plain line
        std::string(sig).replace(sig.find("trusted comment: "), 8, "XXXXXXXX")}) {
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  }
}

std::string base64_encode(ByteView bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = unsigned{bytes[i]} << 16;
    if (i + 1 < bytes.size()) n |= unsigned{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) n |= unsigned{bytes[i + 2]};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The files as a hostile server could shape them: each line re-encoded with one field bent.
TEST(Minisign, HostileFilesAreRefusedWithTheirReason) {
  const std::string good = fixture("package.msi.minisig");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < good.size();) {
    const auto end = good.find('\n', at);
    lines.push_back(good.substr(at, end - at));
    at = end == std::string::npos ? good.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  const Bytes raw = base64_decode(lines[1]).value();
  const Bytes global = base64_decode(lines[3]).value();
  const auto with = [&](std::size_t line, std::string text) {
    std::vector<std::string> l = lines;
    l[line] = std::move(text);
    std::string out;
    for (const auto& x : l) out += x + "\n";
    return out;
  };
  const auto bent = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return base64_encode(b);
  };
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  };
  const Case cases[] = {
      {"an unknown algorithm", with(1, bent(raw, [](Bytes& b) { b[1] = 'x'; })),
       "minisign signature: unknown signature algorithm"},
      {"a signature a byte short", with(1, bent(raw, [](Bytes& b) { b.pop_back(); })),
       "minisign signature: 73 bytes instead of 74"},
      {"a signature a byte long", with(1, bent(raw, [](Bytes& b) { b.push_back(0); })),
       "minisign signature: 75 bytes instead of 74"},
      {"a global signature a byte short", with(3, bent(global, [](Bytes& b) { b.pop_back(); })),
       "minisign global signature: 63 bytes instead of 64"},
      {"a signature line that is not base64", with(1, std::string(100, '!')),
       "minisign signature: not a base64 character at position 0"},
      {"a line after the global signature", good + "more\n",
       "minisign signature: unexpected text after the signature"},
      {"no untrusted comment first", with(0, "trusted comment: x"),
       "minisign signature: expected four lines (comment, signature, trusted comment, global "
       "signature)"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_minisign_signature(c.file);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().message(), c.error) << c.what;
  }
  // The key: only an Ed25519 key line of 42 bytes.
  const std::string key = fixture("test.pub");
  const Bytes key_raw = base64_decode(key.substr(key.find('\n') + 1, 56)).value();
  const Case keys[] = {
      {"another algorithm", bent(key_raw, [](Bytes& b) { b[1] = 'D'; }),
       "minisign public key: not an Ed25519 key"},
      {"a key a byte short", bent(key_raw, [](Bytes& b) { b.pop_back(); }),
       "minisign public key: 41 bytes instead of 42"},
  };
  for (const Case& c : keys) {
    const auto parsed = parse_minisign_public_key(c.file);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().message(), c.error) << c.what;
  }
}

TEST(Base64, StrictRfc4648) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-v", std::nullopt},
      {"=m9v", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace veltro::updater
