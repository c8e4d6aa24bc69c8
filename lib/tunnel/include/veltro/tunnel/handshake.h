// The client side of the authenticated key exchange: a fresh ML-DSA identity per connection, the
// first message, and the checks and key schedule that turn the gateway's reply into session keys
// and the client's authentication. Nothing here touches the network, a clock or shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "veltro/base/bytes.h"
#include "veltro/base/secret.h"
#include "veltro/crypto/kdf.h"
#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"

namespace veltro::tunnel {

inline constexpr std::string_view kTranscriptLabelM1 = "m1";
inline constexpr std::string_view kTranscriptLabelM2 = "m2";
inline constexpr std::string_view kTranscriptLabelClientAuth = "client-auth";
inline constexpr std::string_view kLabelC2G = "c2g";
inline constexpr std::string_view kLabelG2C = "g2c";
inline constexpr std::string_view kKeyConfirmationAad = "veltro-v1-client-key-confirmation";
// The key-confirmation nonce: twelve zero bytes, for every key confirmation. The key it is used
// with (c2g of one session) encrypts nothing else, so the fixed nonce is never reused under a key.
inline constexpr std::array<std::uint8_t, 12> kKeyConfirmationNonce{};
inline constexpr std::size_t kKeyConfirmationSize = 80;  // 64-byte plaintext and 16-byte tag

// The client's signing identity for one connection.
struct ClientIdentity {
  Bytes public_key;
  SecretArray<kSigSeedSize> secret_seed;  // wiped when the identity is dropped
  VpnProfile profile = VpnProfile::ULTRA;
};

struct X25519KeyPair {
  Key32 secret;
  std::array<std::uint8_t, 32> public_key{};
};

// The client's state between sending m1 and receiving m2; consumed by handshake_finish.
struct ClientHandshake {
  Transcript transcript;  // after "m1"
  std::optional<Bytes> gateway_pin;
  std::optional<SecretArray<kKemSeedSize>> kem_seed;  // absent in classical mode
  ClientIdentity identity;
  VpnProfile profile = VpnProfile::ULTRA;
  TunnelMode mode = TunnelMode::hybrid;
  std::optional<X25519KeyPair> x25519_key_pair;  // absent in pq mode
};

// The result of the key schedule. Dropping it wipes c2g, g2c and master.
struct SessionKeys {
  Bytes gateway_identity;
  Key32 c2g;
  Key32 g2c;
  Key32 master;
  TranscriptHash transcript_hash{};  // H1
  VpnProfile profile = VpnProfile::ULTRA;
  TunnelMode mode = TunnelMode::hybrid;
};

struct HandshakeStart {
  ClientHandshake state;
  Bytes client_hello;  // encoded m1, without its datagram type byte
};

struct HandshakeFinish {
  SessionKeys keys;
  Bytes client_auth;  // encoded ClientAuth, without its datagram type byte
};

// A fresh ML-DSA identity at the profile's level. Fails only when the random source fails.
ProtoResult<ClientIdentity> generate_client_identity(VpnProfile profile);

// Makes the ephemeral keys for `mode`, builds and encodes m1 and starts the transcript.
ProtoResult<HandshakeStart> handshake_start(const ClientIdentity& identity, VpnProfile profile,
                                            TunnelMode mode, std::optional<Bytes> gateway_pin);

// Checks the gateway's reply (version, profile, pin, signature, in this order), derives the
// session keys and builds the client's authentication. The state is consumed whatever the outcome.
ProtoResult<HandshakeFinish> handshake_finish(ClientHandshake&& handshake, ByteView m2);

// master = kdf_combine(secrets, H1); c2g and g2c = kdf_traffic(master, H1, label, 0).
SessionKeys derive_session_keys(std::span<const ByteView> secrets,
                                const TranscriptHash& transcript_hash, VpnProfile profile,
                                TunnelMode mode, Bytes gateway_identity);

}  // namespace veltro::tunnel
