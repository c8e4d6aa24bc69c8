// Handshake transcript (SHA-512, FIPS 180-4) and key schedule (HKDF-SHA-512, RFC 5869). The labels
// and salts are protocol constants the gateway uses byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "veltro/base/bytes.h"
#include "veltro/base/secret.h"

namespace veltro {

inline constexpr std::string_view kTranscriptDomain = "veltro-transcript-v1";
inline constexpr std::string_view kHandshakeLabel = "veltro-handshake-v1";

using TranscriptHash = std::array<std::uint8_t, 64>;

class Transcript;

// Absorbs the domain string, then the label framed by a 32-bit big-endian length.
Transcript transcript_new(std::string_view protocol_label);
// Absorbs len32(label) || label || len64(data) || data, lengths big-endian.
void transcript_append(Transcript& t, std::string_view label, ByteView data);
// SHA-512 of everything absorbed so far; the transcript stays usable.
TranscriptHash transcript_finish(const Transcript& t);

// A running SHA-512 state; copying it copies the state. The hash library stays behind the three
// functions above: its headers never reach an includer of this one.
class Transcript {
 public:
  Transcript();
  Transcript(const Transcript& other);
  Transcript& operator=(const Transcript& other);
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;
  ~Transcript();

 private:
  struct Impl;
  friend Transcript transcript_new(std::string_view protocol_label);
  friend void transcript_append(Transcript& t, std::string_view label, ByteView data);
  friend TranscriptHash transcript_finish(const Transcript& t);

  std::unique_ptr<Impl> impl_;
};

Key32 kdf_combine(std::span<const ByteView> secrets, ByteView context);
Key32 kdf_traffic(const Key32& key, const TranscriptHash& transcript_hash, std::string_view label,
                  std::uint64_t generation);
Key32 kdf_chain(const Key32& key, const TranscriptHash& transcript_hash, std::string_view label);
Key32 kdf_ratchet(const Key32& chain_key);
Key32 kdf_next_chain(const Key32& chain_key);

}  // namespace veltro
