// The tunnel engine's only door to public-key cryptography, AEAD and randomness. Parameter sets are
// chosen by profile level; key pairs are held as seeds; every refusal is a ProtocolError with a
// fixed text. The algorithms are ML-KEM (FIPS 203), ML-DSA (FIPS 204), X25519 (RFC 7748) and
// AES-256-GCM (NIST SP 800-38D).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "veltro/base/bytes.h"
#include "veltro/base/secret.h"
#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"

namespace veltro {

struct KemKeyPair {
  Bytes encapsulation_key;         // FIPS 203 encoding: 800, 1184 or 1568 bytes
  SecretArray<kKemSeedSize> seed;  // d || z
};

struct SigKeyPair {
  Bytes public_key;                // FIPS 204 encoding: 1312, 1952 or 2592 bytes
  SecretArray<kSigSeedSize> seed;  // xi
};

struct KemEncapsulation {
  Bytes ciphertext;
  Key32 shared_secret;
};

// The AEAD functions are declared ahead for the context's friend declarations; they are described
// with the others below.
class AeadContext;
AeadContext aead_init(std::span<const std::uint8_t, 32> key);
ProtoResult<void> aead_seal_in_place(const AeadContext& ctx,
                                     std::span<const std::uint8_t, 12> nonce, Bytes& buffer,
                                     std::size_t offset, ByteView associated_data);
ProtoResult<Bytes> aead_open(const AeadContext& ctx, std::span<const std::uint8_t, 12> nonce,
                             ByteView sealed, ByteView associated_data);

// An expanded AES-256-GCM key. Seal and open do not change it, so several threads may use one
// context at once.
class AeadContext {
 public:
  AeadContext(AeadContext&&) noexcept;
  AeadContext& operator=(AeadContext&&) noexcept;
  ~AeadContext();

 private:
  struct Impl;
  friend AeadContext aead_init(std::span<const std::uint8_t, 32> key);
  friend ProtoResult<void> aead_seal_in_place(const AeadContext&, std::span<const std::uint8_t, 12>,
                                              Bytes&, std::size_t, ByteView);
  friend ProtoResult<Bytes> aead_open(const AeadContext&, std::span<const std::uint8_t, 12>,
                                      ByteView, ByteView);
  explicit AeadContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// FIPS 203 key generation from d and z drawn from the operating system.
// Fails only with Crypto "random source failed".
ProtoResult<KemKeyPair> kem_keygen(std::uint8_t level);

// The 32-byte shared secret; an altered ciphertext of the right size yields the implicit-rejection
// key, never an error.
ProtoResult<Key32> kem_decapsulate(std::uint8_t level, ByteView seed, ByteView ciphertext);

// The gateway's side of ML-KEM, for the test gateway and tests.
ProtoResult<KemEncapsulation> kem_encapsulate(std::uint8_t level, ByteView encapsulation_key);

// FIPS 204 key generation from xi = random_seed32(). Fails only with Crypto "random source failed".
ProtoResult<SigKeyPair> sig_keygen(std::uint8_t level);

// The public key that a given seed produces (FIPS 204 key generation); for tests and tools.
ProtoResult<Bytes> sig_public_key(std::uint8_t level, ByteView seed);

// Deterministic ML-DSA signature, pure form, empty context.
ProtoResult<Bytes> sig_sign(std::uint8_t level, ByteView seed, ByteView message);

// True when the signature verifies; false for every defect, never an exception.
bool sig_verify(std::uint8_t level, ByteView public_key, ByteView message, ByteView signature);

// X25519 of the (clamped) secret and the peer's key. The secret is wiped on every path. An
// all-zero result (a low-order peer key) is refused.
ProtoResult<Key32> x25519_shared(Key32& secret, ByteView peer_public);

// The X25519 public key of a secret (the base-point multiplication).
Bytes x25519_public(const Key32& secret);

// Expands a 32-byte AES-256 key once, for any number of seals and opens.
inline AeadContext aead_init(const Key32& key) {
  return aead_init(key.span());
}

// Ciphertext followed by the 16-byte tag, in one allocation.
ProtoResult<Bytes> aead_seal(const AeadContext& ctx, std::span<const std::uint8_t, 12> nonce,
                             ByteView plaintext, ByteView associated_data);

// Seals `buffer` from `offset` to its end where it stands and appends the 16-byte tag; the bytes
// before `offset` (a packet header, say) stay as they are and may be the associated data. When
// the caller has reserved room for the tag, sealing allocates nothing. Should the library refuse
// (Crypto "AES-GCM seal failed"), the buffer's contents are unspecified.
ProtoResult<void> aead_seal_in_place(const AeadContext& ctx,
                                     std::span<const std::uint8_t, 12> nonce, Bytes& buffer,
                                     std::size_t offset, ByteView associated_data);

// Plaintext, or Authentication "AES-GCM tag verification failed"; nothing decrypted escapes on
// failure.
ProtoResult<Bytes> aead_open(const AeadContext& ctx, std::span<const std::uint8_t, 12> nonce,
                             ByteView sealed, ByteView associated_data);

// 32 bytes from the calling thread's generator. Fails only with Crypto "random source failed".
ProtoResult<Key32> random_seed32();

// Fills `out` from the calling thread's generator (client randoms and the like).
ProtoResult<void> random_fill(std::span<std::uint8_t> out);

}  // namespace veltro
