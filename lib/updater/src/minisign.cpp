#include "veltro/updater/minisign.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <botan/ed25519.h>
#include <botan/hash.h>
#include <botan/pk_keys.h>
#include <botan/pubkey.h>
#include <fmt/format.h>

#include "install.h"

namespace veltro::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool verify_ed25519(const std::array<std::uint8_t, 32>& key, ByteView message,
                    const std::array<std::uint8_t, 64>& signature) {
  try {
    Botan::Ed25519_PublicKey public_key(std::vector<std::uint8_t>(key.begin(), key.end()));
    Botan::PK_Verifier verifier(public_key, "Pure");
    return verifier.verify_message(message.data(), message.size(), signature.data(),
                                   signature.size());
  } catch (const std::exception&) {
    return false;  // a malformed key point never verifies
  }
}

}  // namespace

std::string legacy_too_large_message() {
  return fmt::format(
      "a legacy (\"Ed\") minisign signature is accepted only for packages up to {} bytes: sign "
      "the package in the prehashed (\"ED\") form",
      kMaxLegacySignedBytes);
}

Result<void> minisign_verify_signer(const MinisignPublicKey& key, const MinisignSignature& sig) {
  if (sig.key_id != key.key_id) {
    return fail("the signature was made with another key than the one configured");
  }
  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!verify_ed25519(key.key, global, sig.global_signature)) {
    return fail("the signature's trusted comment does not verify");
  }
  return {};
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 text of {} characters", text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("base64 padding inside the text");
      v[k] = base64_value(c);
      if (v[k] < 0)
        return fail("not a base64 character at position {}", i + static_cast<std::size_t>(k));
    }
    const unsigned triple =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(triple));
  }
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (!lines[i].empty()) return fail("minisign public key: unexpected text after the key");
    }
  } else {
    return fail("minisign public key: expected a comment line and a key line");
  }
  const auto raw = base64_decode(key_line);
  if (!raw) return fail("minisign public key: {}", raw.error().message());
  if (raw->size() != 42) return fail("minisign public key: {} bytes instead of 42", raw->size());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("minisign public key: not an Ed25519 key");
  }
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(
        "minisign signature: expected four lines (comment, signature, trusted comment, "
        "global signature)");
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return fail("minisign signature: unexpected text after the signature");
  }
  const auto raw = base64_decode(lines[1]);
  if (!raw) return fail("minisign signature: {}", raw.error().message());
  if (raw->size() != 74) return fail("minisign signature: {} bytes instead of 74", raw->size());
  MinisignSignature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("minisign signature: unknown signature algorithm");
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global) return fail("minisign global signature: {}", global.error().message());
  if (global->size() != 64) {
    return fail("minisign global signature: {} bytes instead of 64", global->size());
  }
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                             ByteView data) {
  if (auto ok = minisign_verify_signer(key, sig); !ok) return ok;
  bool good = false;
  if (sig.prehashed) {
    auto blake = Botan::HashFunction::create_or_throw("BLAKE2b(512)");
    blake->update(data.data(), data.size());
    const auto digest = blake->final_stdvec();
    good = verify_ed25519(key.key, digest, sig.signature);
  } else {
    good = verify_ed25519(key.key, data, sig.signature);
  }
  if (!good) return fail("the package's minisign signature does not verify");
  return {};
}

Result<void> minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& path) {
  if (auto ok = minisign_verify_signer(key, sig); !ok) return ok;
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const std::unique_ptr<std::FILE, Close> file(detail::open_download_for_reading(path));
  if (file == nullptr) return fail("cannot read the downloaded package");
  std::vector<std::uint8_t> whole;  // the legacy form signs the file itself
  if (!sig.prehashed) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail("cannot read the downloaded package");
    if (size > kMaxLegacySignedBytes) return fail("{}", legacy_too_large_message());
    whole.reserve(static_cast<std::size_t>(size));
  }
  auto blake = Botan::HashFunction::create_or_throw("BLAKE2b(512)");
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n == 0) break;
    if (sig.prehashed) {
      blake->update(buffer.data(), n);
    } else {
      // The file may have grown since its size was read: the cap holds for what is read.
      if (whole.size() + n > kMaxLegacySignedBytes) return fail("{}", legacy_too_large_message());
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  if (std::ferror(file.get()) != 0) return fail("cannot read the downloaded package");
  const bool good = sig.prehashed ? verify_ed25519(key.key, blake->final_stdvec(), sig.signature)
                                  : verify_ed25519(key.key, whole, sig.signature);
  if (!good) return fail("the package's minisign signature does not verify");
  return {};
}

}  // namespace veltro::updater
