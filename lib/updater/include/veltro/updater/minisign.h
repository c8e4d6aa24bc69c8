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

// The legacy "Ed" form signs the file itself, and Ed25519 cannot verify a message it is handed in
// pieces: the whole file must sit in memory. Above this size only the prehashed "ED" form is
// accepted, so a package's size never decides how much memory the updater takes.
inline constexpr std::uint64_t kMaxLegacySignedBytes = std::uint64_t{1} << 20;

// "a legacy ... signature is accepted only up to N bytes": the refusal for a larger file.
std::string legacy_too_large_message();

// What needs no data: the key id, then the global signature over the signature and the trusted
// comment. The updater asks this before it fetches a single byte of the package.
Result<void> minisign_verify_signer(const MinisignPublicKey& key,
                                    const MinisignSignature& signature);

// minisign_verify_signer, then the signature over the data (hashed with BLAKE2b-512 first for
// "ED").
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             ByteView data);

// The same for a file, read in pieces: the prehashed form never holds more than one piece, the
// legacy form is refused above kMaxLegacySignedBytes before the file is read.
Result<void> minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& path);

}  // namespace veltro::updater
