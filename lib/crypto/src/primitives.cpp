#include "veltro/crypto/primitives.h"

#include <botan/aead.h>
#include <botan/exceptn.h>
#include <botan/ml_dsa.h>
#include <botan/ml_kem.h>
#include <botan/pubkey.h>
#include <botan/rng.h>
#include <botan/x25519.h>

#include <algorithm>
#include <mutex>

#include "veltro/crypto/os_random.h"
#include "veltro/crypto/thread_rng.h"

namespace veltro {
namespace {

constexpr const char* kRandomFailed = "random source failed";

Botan::ML_KEM_Mode kem_mode(std::uint8_t level) {
  switch (level) {
    case 0:
      return Botan::ML_KEM_Mode::ML_KEM_512;
    case 1:
      return Botan::ML_KEM_Mode::ML_KEM_768;
    default:
      return Botan::ML_KEM_Mode::ML_KEM_1024;
  }
}

Botan::ML_DSA_Mode dsa_mode(std::uint8_t level) {
  switch (level) {
    case 0:
      return Botan::ML_DSA_Mode::ML_DSA_4x4;
    case 1:
      return Botan::ML_DSA_Mode::ML_DSA_6x5;
    default:
      return Botan::ML_DSA_Mode::ML_DSA_8x7;
  }
}

// Botan wants a generator object even where an operation draws nothing (decapsulation,
// deterministic signing); this one forwards to the operating system and reports a failure by
// throwing, which every wrapper catches.
class OsRng final : public Botan::RandomNumberGenerator {
 public:
  std::string name() const override { return "veltro-os"; }
  bool accepts_input() const override { return false; }
  bool is_seeded() const override { return true; }
  void clear() override {}

 protected:
  void fill_bytes_with_input(std::span<std::uint8_t> output,
                             std::span<const std::uint8_t> /*input*/) override {
    if (!output.empty() && !os_random_fill(output)) throw Botan::System_Error(kRandomFailed, 0);
  }
};

ProtocolError crypto(const char* text) {
  return ProtocolError::crypto(text);
}

}  // namespace

// ---- ML-KEM (FIPS 203) ------------------------------------------------------------------------

ProtoResult<KemKeyPair> kem_keygen(std::uint8_t level) {
  KemKeyPair pair;
  // d, then z: one operating-system request each.
  if (!os_random_fill(std::span(pair.seed.data(), 32)) ||
      !os_random_fill(std::span(pair.seed.data() + 32, 32))) {
    return std::unexpected(crypto(kRandomFailed));
  }
  try {
    const Botan::ML_KEM_PrivateKey key(std::span<const std::uint8_t>(pair.seed), kem_mode(level));
    pair.encapsulation_key = key.public_key_bits();
  } catch (const std::exception&) {
    return std::unexpected(crypto("ML-KEM key generation failed"));
  }
  return pair;
}

ProtoResult<Key32> kem_decapsulate(std::uint8_t level, ByteView seed, ByteView ciphertext) {
  if (seed.size() != kKemSeedSize) return std::unexpected(crypto("invalid ML-KEM seed length"));
  if (ciphertext.size() != level_params(level).kem_ciphertext) {
    return std::unexpected(crypto("invalid ML-KEM ciphertext length"));
  }
  try {
    const Botan::ML_KEM_PrivateKey key(seed, kem_mode(level));
    OsRng rng;
    Botan::PK_KEM_Decryptor decryptor(key, rng, "Raw");
    const Botan::secure_vector<std::uint8_t> shared = decryptor.decrypt(ciphertext, 32);
    Key32 out;
    std::copy_n(shared.begin(), 32, out.begin());
    return out;
  } catch (const std::exception&) {
    return std::unexpected(crypto("ML-KEM decapsulation failed"));
  }
}

ProtoResult<KemEncapsulation> kem_encapsulate(std::uint8_t level, ByteView encapsulation_key) {
  if (encapsulation_key.size() != level_params(level).kem_encapsulation_key) {
    return std::unexpected(crypto("invalid ML-KEM encapsulation key length"));
  }
  try {
    const Botan::ML_KEM_PublicKey key(encapsulation_key, kem_mode(level));
    OsRng rng;
    Botan::PK_KEM_Encryptor encryptor(key, "Raw");
    const auto result = encryptor.encrypt(rng, 32);
    KemEncapsulation out;
    out.ciphertext.assign(result.encapsulated_shared_key().begin(),
                          result.encapsulated_shared_key().end());
    std::copy_n(result.shared_key().begin(), 32, out.shared_secret.begin());
    return out;
  } catch (const Botan::System_Error&) {
    return std::unexpected(crypto(kRandomFailed));
  } catch (const std::exception&) {
    return std::unexpected(crypto("ML-KEM encapsulation failed"));
  }
}

// ---- ML-DSA (FIPS 204) ------------------------------------------------------------------------

ProtoResult<Bytes> sig_public_key(std::uint8_t level, ByteView seed) {
  // Botan would expand a seed of any length; only xi of exactly 32 bytes is a key.
  if (seed.size() != kSigSeedSize) return std::unexpected(crypto("invalid ML-DSA seed length"));
  try {
    const Botan::ML_DSA_PrivateKey key(seed, dsa_mode(level));
    return key.public_key_bits();
  } catch (const std::exception&) {
    return std::unexpected(crypto("ML-DSA key generation failed"));
  }
}

ProtoResult<SigKeyPair> sig_keygen(std::uint8_t level) {
  auto xi = random_seed32();
  if (!xi) return std::unexpected(xi.error());
  auto public_key = sig_public_key(level, xi->span());
  if (!public_key) return std::unexpected(public_key.error());
  return SigKeyPair{std::move(*public_key), std::move(*xi)};
}

ProtoResult<Bytes> sig_sign(std::uint8_t level, ByteView seed, ByteView message) {
  if (seed.size() != kSigSeedSize) return std::unexpected(crypto("invalid ML-DSA seed length"));
  try {
    const Botan::ML_DSA_PrivateKey key(seed, dsa_mode(level));
    OsRng rng;  // unused: the deterministic variant takes rnd = 32 zero bytes
    Botan::PK_Signer signer(key, rng, "Deterministic");
    return signer.sign_message(message.data(), message.size(), rng);
  } catch (const std::exception&) {
    return std::unexpected(crypto("ML-DSA sign failed"));
  }
}

bool sig_verify(std::uint8_t level, ByteView public_key, ByteView message, ByteView signature) {
  const LevelParams& params = level_params(level);
  // Lengths first: Botan throws on a key of the wrong size.
  if (public_key.size() != params.sig_public_key) return false;
  if (signature.size() != params.sig_signature) return false;
  try {
    const Botan::ML_DSA_PublicKey key(public_key, dsa_mode(level));
    Botan::PK_Verifier verifier(key, "");
    return verifier.verify_message(message.data(), message.size(), signature.data(),
                                   signature.size());
  } catch (const std::exception&) {
    return false;
  }
}

// ---- X25519 (RFC 7748) ------------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

ProtoResult<Key32> x25519_shared(Key32& secret, ByteView peer_public) {
  if (peer_public.size() != kX25519KeySize) {
    secret.wipe();
    return std::unexpected(crypto("bad X25519 public key length"));
  }
  Key32 scalar = secret;
  secret.wipe();
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  Key32 shared;
  Botan::curve25519_donna(shared.data(), scalar.data(), peer_public.data());
  // A low-order peer key gives all zeros; refusing it is the standard check (RFC 7748 section 6.1).
  std::uint8_t any = 0;
  for (std::uint8_t b : shared) any |= b;
  if (any == 0) return std::unexpected(crypto("X25519 shared secret is all zero"));
  return shared;
}

Bytes x25519_public(const Key32& secret) {
  Key32 scalar = secret;
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  Bytes out(32);
  Botan::curve25519_basepoint(out.data(), scalar.data());
  return out;
}

#pragma GCC diagnostic pop

// ---- AES-256-GCM (NIST SP 800-38D) ------------------------------------------------------------

// Botan's mode objects are stateful (nonce, associated data), so each direction is used under its
// own lock; to callers the context is read-only.
struct AeadContext::Impl {
  std::mutex seal_mutex;
  std::unique_ptr<Botan::AEAD_Mode> seal;
  // Where the sealing mode writes the tag. Reserved once here: Botan's finish() on any buffer but
  // its own secure_vector copies the whole message into a temporary first.
  Botan::secure_vector<std::uint8_t> tag;
  std::mutex open_mutex;
  std::unique_ptr<Botan::AEAD_Mode> open;
};

AeadContext::AeadContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AeadContext::AeadContext(AeadContext&&) noexcept = default;
AeadContext& AeadContext::operator=(AeadContext&&) noexcept = default;
AeadContext::~AeadContext() = default;

AeadContext aead_init(std::span<const std::uint8_t, 32> key) {
  auto impl = std::make_unique<AeadContext::Impl>();
  impl->seal = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Encryption);
  impl->open = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Decryption);
  impl->seal->set_key(key);
  impl->open->set_key(key);
  impl->tag.reserve(kAeadTagSize);
  return AeadContext(std::move(impl));
}

ProtoResult<void> aead_seal_in_place(const AeadContext& ctx,
                                     std::span<const std::uint8_t, 12> nonce, Bytes& buffer,
                                     std::size_t offset, ByteView associated_data) {
  if (offset > buffer.size()) return std::unexpected(crypto("AES-GCM seal failed"));
  AeadContext::Impl& impl = *ctx.impl_;
  std::lock_guard lock(impl.seal_mutex);
  try {
    // The associated data is absorbed here, before the buffer changes: it may be part of it.
    impl.seal->set_associated_data(associated_data);
    impl.seal->start(nonce);
    // GCM encrypts in place with no block granularity; finish() on an empty buffer then yields
    // just the tag.
    impl.seal->process(std::span(buffer).subspan(offset));
    impl.tag.clear();
    impl.seal->finish(impl.tag);
    buffer.insert(buffer.end(), impl.tag.begin(), impl.tag.end());
    return {};
  } catch (const std::exception&) {
    impl.seal->reset();
    return std::unexpected(crypto("AES-GCM seal failed"));
  }
}

ProtoResult<Bytes> aead_seal(const AeadContext& ctx, std::span<const std::uint8_t, 12> nonce,
                             ByteView plaintext, ByteView associated_data) {
  Bytes out;
  out.reserve(plaintext.size() + kAeadTagSize);
  out.assign(plaintext.begin(), plaintext.end());
  auto sealed = aead_seal_in_place(ctx, nonce, out, 0, associated_data);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return out;
}

ProtoResult<Bytes> aead_open(const AeadContext& ctx, std::span<const std::uint8_t, 12> nonce,
                             ByteView sealed, ByteView associated_data) {
  auto fail = [] {
    return std::unexpected(ProtocolError::authentication("AES-GCM tag verification failed"));
  };
  // Botan's GCM object is left unusable by an input shorter than its tag: refuse it up front.
  if (sealed.size() < kAeadTagSize) return fail();
  AeadContext::Impl& impl = *ctx.impl_;
  std::lock_guard lock(impl.open_mutex);
  Botan::secure_vector<std::uint8_t> buffer(sealed.begin(), sealed.end());
  try {
    impl.open->set_associated_data(associated_data);
    impl.open->start(nonce);
    impl.open->finish(buffer);
  } catch (const std::exception&) {
    // The buffer may hold decrypted bytes of a forged packet: secure_vector wipes them on release.
    impl.open->reset();
    return fail();
  }
  return Bytes(buffer.begin(), buffer.end());
}

// ---- Randomness -------------------------------------------------------------------------------

ProtoResult<Key32> random_seed32() {
  Key32 out;
  if (!thread_rng_fill(out.span())) return std::unexpected(crypto(kRandomFailed));
  return out;
}

ProtoResult<void> random_fill(std::span<std::uint8_t> out) {
  if (!thread_rng_fill(out)) return std::unexpected(crypto(kRandomFailed));
  return {};
}

}  // namespace veltro
