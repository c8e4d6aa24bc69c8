// Minisign signatures (Ed25519, RFC 8032) as the minisign tool writes them: the public-key file
// ("untrusted comment: ...", then base64 of "Ed", an 8-byte key id and the 32-byte key) and the
// signature file (an untrusted comment, base64 of the algorithm "ED" (the file prehashed with
// BLAKE2b-512) or the legacy "Ed" (the file itself), the key id and the 64-byte signature; then
// "trusted comment: ..." and base64 of the global signature over the signature and the trusted
// comment's text).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "veltro/base/bytes.h"
#include "veltro/base/result.h"

namespace veltro::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The public-key file's text, or only its key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Strict base64 (RFC 4648, padded, no line breaks).
Result<Bytes> base64_decode(std::string_view text);

// Checks the key id, the global signature over the signature and trusted comment, then the
// signature over the data (hashed with BLAKE2b-512 first for "ED").
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             ByteView data);

// The same for a file, read in pieces (the prehashed form never holds the whole file).
Result<void> minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& path);

}  // namespace veltro::updater
