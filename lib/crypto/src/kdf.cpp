/*
 * Keeps a length-framed SHA-512 transcript of the handshake and derives 32-byte keys from it and
 * from shared secrets with HKDF-SHA-512. Transcript hides a Botan hash object behind Impl.
 * transcript_new absorbs the domain string and the framed protocol label, transcript_append adds
 * framed label/data entries, and transcript_finish hashes a copy, so the transcript can keep
 * growing after a digest is taken. Each kdf_* function builds its own info bytes, picks a fixed
 * salt and goes through hkdf32, which keeps one HKDF object per thread.
 */
#include "veltro/crypto/kdf.h"

#include <botan/hash.h>
#include <botan/kdf.h>

#include <algorithm>
#include <memory>

#include "per_thread.h"

namespace veltro {
namespace {

// Each derivation has its own salt; ratchet and next-chain share one salt and are told apart only
// by their info strings.
constexpr std::string_view kSaltCombine = "zeder-k2-lumberan";
constexpr std::string_view kSaltTraffic = "zeder-k2-dowsemil";
constexpr std::string_view kInfoTraffic = "veltro-traffic-v1";
constexpr std::string_view kSaltChain = "zeder-k2-mirdle";
constexpr std::string_view kInfoChain = "veltro-chain-v1";
constexpr std::string_view kSaltRatchet = "zeder-k2-ponyglid";
constexpr std::string_view kInfoRatchet = "traffic-key";
constexpr std::string_view kInfoNextChain = "next-chain";

// Writes from the last byte backwards, so v = 0x13 becomes 00 00 00 13; only the low 32 bits of
// the caller's value survive.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// HKDF-SHA-512 (RFC 5869) with a 32-byte output.
Key32 hkdf32(ByteView ikm, std::string_view salt, ByteView info) {
  // per_thread gives each thread its own HKDF object, built on that thread's first call, so
  // concurrent derivations never share Botan state.
  struct Hkdf {
    std::unique_ptr<Botan::KDF> kdf = Botan::KDF::create_or_throw("HKDF(SHA-512)");
  };
  const auto& hkdf = per_thread<Hkdf>().kdf;
  Key32 out;
  hkdf->derive_key(out.span(), ikm, as_bytes(salt), info);
  return out;
}

}  // namespace

struct Transcript::Impl {
  std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw("SHA-512");
};

Transcript::Transcript() : impl_(std::make_unique<Impl>()) {}
// A copy starts from the other's state, not from a fresh hash object that it would then drop.
Transcript::Transcript(const Transcript& other)
    : impl_(new Impl{other.impl_->hash->copy_state()}) {}
// Takes over the other transcript's running hash state; self-assignment is skipped.
Transcript& Transcript::operator=(const Transcript& other) {
  if (this != &other) impl_->hash = other.impl_->hash->copy_state();
  return *this;
}
Transcript::Transcript(Transcript&&) noexcept = default;
Transcript& Transcript::operator=(Transcript&&) noexcept = default;
Transcript::~Transcript() = default;

// The first frame is the domain string, then the label length as 4 big-endian bytes, then the
// label; for the handshake label that is 20 + 4 + 19 = 43 bytes.
Transcript transcript_new(std::string_view protocol_label) {
  Transcript t;
  auto& h = *t.impl_->hash;
  h.update(as_bytes(kTranscriptDomain));
  std::uint8_t len[4];
  put_be32(len, static_cast<std::uint32_t>(protocol_label.size()));
  h.update(len, sizeof len);
  h.update(as_bytes(protocol_label));
  return t;
}

// Every entry is len32(label) label len64(data) data, so ("ab", "c") and ("a", "bc") hash
// differently, and empty data still adds eight zero length bytes.
void transcript_append(Transcript& t, std::string_view label, ByteView data) {
  auto& h = *t.impl_->hash;
  std::uint8_t label_len[4];
  put_be32(label_len, static_cast<std::uint32_t>(label.size()));
  h.update(label_len, sizeof label_len);
  h.update(as_bytes(label));
  std::uint8_t data_len[8];
  put_be64(data_len, data.size());
  h.update(data_len, sizeof data_len);
  h.update(data);
}

TranscriptHash transcript_finish(const Transcript& t) {
  TranscriptHash out{};
  // Finalises a copy, leaving t appendable; finishing twice without appending yields the same
  // digest.
  t.impl_->hash->copy_state()->final(out.data());
  return out;
}

// Each secret is prefixed with its 32-bit length, so order and splitting both change the key: two
// 32-byte secrets make 72 bytes of ikm. The context is passed as the HKDF info.
Key32 kdf_combine(std::span<const ByteView> secrets, ByteView context) {
  SecretBytes ikm;
  std::size_t total = 0;
  for (const ByteView s : secrets) total += 4 + s.size();
  ikm.reserve(total);
  for (const ByteView s : secrets) {
    std::uint8_t len[4];
    put_be32(len, static_cast<std::uint32_t>(s.size()));
    ikm.insert(ikm.end(), len, len + 4);
    ikm.insert(ikm.end(), s.begin(), s.end());
  }
  return hkdf32(ikm, kSaltCombine, context);  // ikm is wiped as it goes out of scope
}

// info is the traffic string, the label with no length prefix, the 8-byte big-endian generation,
// then the 64-byte hash: with label "c2g" that is 17 + 3 + 8 + 64 = 92 bytes.
Key32 kdf_traffic(const Key32& key, const TranscriptHash& transcript_hash, std::string_view label,
                  std::uint64_t generation) {
  Bytes info;
  info.reserve(kInfoTraffic.size() + label.size() + 8 + transcript_hash.size());
  append(info, kInfoTraffic);
  append(info, label);
  std::uint8_t gen[8];
  put_be64(gen, generation);
  info.insert(info.end(), gen, gen + 8);
  info.insert(info.end(), transcript_hash.begin(), transcript_hash.end());
  return hkdf32(key, kSaltTraffic, info);
}

// Same layout as kdf_traffic without the generation: 15 + 3 + 64 = 82 bytes for a three-byte
// label.
Key32 kdf_chain(const Key32& key, const TranscriptHash& transcript_hash, std::string_view label) {
  Bytes info;
  info.reserve(kInfoChain.size() + label.size() + transcript_hash.size());
  append(info, kInfoChain);
  append(info, label);
  info.insert(info.end(), transcript_hash.begin(), transcript_hash.end());
  return hkdf32(key, kSaltChain, info);
}

// One chain key feeds both kdf_ratchet and kdf_next_chain; the two differ only in info, so their
// outputs differ.
Key32 kdf_ratchet(const Key32& chain_key) {
  return hkdf32(chain_key, kSaltRatchet, as_bytes(kInfoRatchet));
}

Key32 kdf_next_chain(const Key32& chain_key) {
  return hkdf32(chain_key, kSaltRatchet, as_bytes(kInfoNextChain));
}

}  // namespace veltro
