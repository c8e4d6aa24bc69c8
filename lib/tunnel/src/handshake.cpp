/*
 * Runs the client's half of the key exchange in three steps. generate_client_identity makes the
 * signing key pair. handshake_start makes the ephemeral ML-KEM and/or X25519 keys, encodes m1 and
 * opens the transcript. handshake_finish consumes that state together with the gateway's m2. The
 * transcript hash taken after m2 (H1) is what the gateway's signature covers and what the session
 * keys are bound to. The same transcript, extended with the client-auth label, gives H2, which the
 * client both signs and seals as its key confirmation.
 */
#include "veltro/tunnel/handshake.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "veltro/crypto/primitives.h"
#include "veltro/tunnel/messages.h"

namespace veltro::tunnel {

ProtoResult<ClientIdentity> generate_client_identity(VpnProfile profile) {
  auto pair = sig_keygen(profile_level(profile));
  if (!pair) return std::unexpected(std::move(pair.error()));
  ClientIdentity identity;
  identity.public_key = std::move(pair->public_key);
  // The seed is copied into the identity's own secret array, then the key generator's copy is
  // wiped, so only the identity holds it.
  identity.secret_seed = pair->seed;
  identity.profile = profile;
  pair->seed.wipe();
  return identity;
}

ProtoResult<HandshakeStart> handshake_start(const ClientIdentity& identity, VpnProfile profile,
                                            TunnelMode mode, std::optional<Bytes> gateway_pin) {
  // Keeps the identity's level equal to the session's. handshake_finish signs with the identity's
  // own profile level but checks everything else against `profile`.
  if (identity.profile != profile) {
    return std::unexpected(
        ProtocolError::handshake("client identity profile does not match requested profile"));
  }
  const std::uint8_t level = profile_level(profile);

  ClientHello hello;
  hello.version = kProtocolVersion;
  // Every offered profile is listed whatever `profile` is; the single chosen one follows as its
  // wire id.
  hello.profiles.assign(kOfferedProfiles.begin(), kOfferedProfiles.end());
  hello.profile = profile_wire_id(profile);
  hello.mode = static_cast<std::uint8_t>(mode);

  std::optional<SecretArray<kKemSeedSize>> kem_seed;
  // Any mode but classical needs ML-KEM. In classical mode kem_public_key stays empty and goes on
  // the wire with a zero length.
  if (mode != TunnelMode::classical) {
    auto kem = kem_keygen(level);
    if (!kem) return std::unexpected(std::move(kem.error()));
    // Only the seed is kept, for decapsulation in handshake_finish; the encapsulation key goes out
    // in m1.
    kem_seed.emplace(kem->seed);
    kem->seed.wipe();
    hello.kem_public_key = std::move(kem->encapsulation_key);
  }

  std::optional<X25519KeyPair> x25519;
  // Any mode but pq needs X25519. In pq mode the m1 field keeps its default value and no pair is
  // stored.
  if (mode != TunnelMode::pq) {
    auto secret = random_seed32();
    if (!secret) return std::unexpected(std::move(secret.error()));
    X25519KeyPair pair;
    pair.secret = std::move(*secret);
    const Bytes pub = x25519_public(pair.secret);
    // Copies at most 32 bytes, so a longer result from x25519_public cannot overrun the fixed
    // array.
    std::copy_n(pub.begin(), std::min<std::size_t>(pub.size(), 32), pair.public_key.begin());
    hello.x25519_public_key = pair.public_key;
    x25519.emplace(std::move(pair));
  }

  if (auto filled = random_fill(hello.client_random); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  hello.identity_public_key = identity.public_key;

  // On failure the ML-KEM seed and X25519 secret are wiped as their holders go out of scope.
  auto encoded = encode_client_hello(hello);
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  // The transcript covers the encoded m1 exactly as it will be sent, without its datagram type
  // byte.
  Transcript transcript = transcript_new(kHandshakeLabel);
  transcript_append(transcript, kTranscriptLabelM1, *encoded);

  // `identity` is a const reference, so the state gets its own copy, secret seed included, and the
  // caller's identity stays usable.
  return HandshakeStart{
      ClientHandshake{std::move(transcript), std::move(gateway_pin), std::move(kem_seed), identity,
                      profile, mode, std::move(x25519)},
      std::move(*encoded)};
}

// Both traffic keys come from the same master and H1 and differ only by their label.
SessionKeys derive_session_keys(std::span<const ByteView> secrets,
                                const TranscriptHash& transcript_hash, VpnProfile profile,
                                TunnelMode mode, Bytes gateway_identity) {
  SessionKeys keys;
  keys.master = kdf_combine(secrets, transcript_hash);
  keys.c2g = kdf_traffic(keys.master, transcript_hash, kLabelC2G, 0);
  keys.g2c = kdf_traffic(keys.master, transcript_hash, kLabelG2C, 0);
  keys.transcript_hash = transcript_hash;
  keys.gateway_identity = std::move(gateway_identity);
  keys.profile = profile;
  keys.mode = mode;
  return keys;
}

ProtoResult<HandshakeFinish> handshake_finish(ClientHandshake&& handshake, ByteView m2) {
  // Take the state over so that it is dropped (and its secrets wiped) on every way out.
  ClientHandshake hs = std::move(handshake);
  const std::uint8_t level = profile_level(hs.profile);

  // Decoding checks only the layout. Field values are judged below, in the header's order, before
  // any shared secret is computed.
  auto decoded = decode_server_hello(m2);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const ServerHelloCore& core = decoded->core;

  if (core.version != kProtocolVersion) {
    return std::unexpected(ProtocolError::version(core.version, kProtocolVersion));
  }
  // A wire id naming no known profile and a known but different one are both reported as a
  // downgrade.
  const auto selected = profile_from_wire_id(core.profile);
  if (!selected) {
    return std::unexpected(ProtocolError::downgrade("gateway selected unknown profile"));
  }
  if (*selected != hs.profile) {
    return std::unexpected(ProtocolError::downgrade(
        fmt::format("gateway selected {}, client requested {}", profile_display_name(*selected),
                    profile_display_name(hs.profile))));
  }
  // Without a pin, any gateway key passes here; only the signature check below then ties that key
  // to the transcript.
  if (hs.gateway_pin && !std::ranges::equal(*hs.gateway_pin, core.identity_public_key)) {
    return std::unexpected(
        ProtocolError::authentication("gateway identity does not match pinned key"));
  }

  // The decoded core is re-encoded and hashed, so the signature and any bytes the decoder ignored
  // after it never enter the transcript.
  auto core_bytes = encode_server_hello_core(core);
  if (!core_bytes) return std::unexpected(std::move(core_bytes.error()));
  transcript_append(hs.transcript, kTranscriptLabelM2, *core_bytes);
  const TranscriptHash h1 = transcript_finish(hs.transcript);

  // The signature is checked over H1 with the public key carried in m2 itself, at the client's
  // profile level.
  if (!sig_verify(level, core.identity_public_key, h1, decoded->gateway_signature)) {
    return std::unexpected(ProtocolError::authentication("gateway signature verification failed"));
  }

  std::optional<Key32> kem_secret;
  if (hs.mode != TunnelMode::classical) {
    // handshake_start always stores a KEM seed when the mode is not classical, so this fires only
    // for a state built some other way.
    if (!hs.kem_seed) return std::unexpected(ProtocolError::handshake("missing client KEM secret"));
    auto shared = kem_decapsulate(level, hs.kem_seed->span(), core.kem_ciphertext);
    if (!shared) return std::unexpected(std::move(shared.error()));
    kem_secret.emplace(std::move(*shared));
  }

  std::optional<Key32> x25519_secret;
  if (hs.mode != TunnelMode::pq) {
    // The pair is moved out of the state into this block's local, so its secret is dropped when
    // the block ends.
    std::optional<X25519KeyPair> pair = std::exchange(hs.x25519_key_pair, std::nullopt);
    if (!pair) return std::unexpected(ProtocolError::handshake("missing client X25519 secret"));
    auto shared = x25519_shared(pair->secret, core.x25519_public_key);
    if (!shared) return std::unexpected(std::move(shared.error()));
    x25519_secret.emplace(std::move(*shared));
  }

  // X25519 first, then ML-KEM, whatever order they were computed in.
  std::vector<ByteView> secrets;
  if (x25519_secret) secrets.emplace_back(x25519_secret->span());
  if (kem_secret) secrets.emplace_back(kem_secret->span());

  // gateway_identity is copied from m2's key; client_auth stays empty until the last step.
  HandshakeFinish out{
      derive_session_keys(secrets, h1, hs.profile, hs.mode, core.identity_public_key), {}};

  // The label is appended with an empty body, so H2 covers everything H1 did plus that label; H1
  // keeps its value.
  transcript_append(hs.transcript, kTranscriptLabelClientAuth, {});
  const TranscriptHash h2 = transcript_finish(hs.transcript);

  auto signature = sig_sign(profile_level(hs.identity.profile), hs.identity.secret_seed.span(), h2);
  // Returning here drops `out`, so the keys already derived are wiped along with the state.
  if (!signature) return std::unexpected(std::move(signature.error()));

  // Seals H2 itself under c2g with the fixed nonce: a 64-byte hash plus a 16-byte tag gives the 80
  // bytes of kKeyConfirmationSize.
  const AeadContext confirm = aead_init(out.keys.c2g);
  auto key_confirmation =
      aead_seal(confirm, kKeyConfirmationNonce, h2, as_bytes(kKeyConfirmationAad));
  if (!key_confirmation) return std::unexpected(std::move(key_confirmation.error()));

  auto auth = encode_client_auth(ClientAuth{std::move(*signature), std::move(*key_confirmation)});
  if (!auth) return std::unexpected(std::move(auth.error()));
  out.client_auth = std::move(*auth);
  return out;
}

}  // namespace veltro::tunnel
