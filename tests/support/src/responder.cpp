/*
 * Plays the gateway's half of the handshake as a Behaviour says. accept decodes a ClientHello and
 * runs X25519, the KEM or both for the requested mode. It hashes the client's hello and the server
 * core into h1, signs h1, derives the session keys, then frames the reply and any stray datagram.
 * The returned session keeps the behaviour, the client's hello, the transcript and the keys.
 * finish extends a copy of that transcript to h2, checks the client's signature and key
 * confirmation, creates the packet protector and seals the configuration. open fails until finish
 * has succeeded.
 */
#include "veltro/test_gateway/responder.h"

#include <algorithm>
#include <vector>

#include "veltro/crypto/primitives.h"
#include "veltro/tunnel/datagram.h"

namespace veltro::test_gateway {

using tunnel::ClientAuth;
using tunnel::ClientHello;
using tunnel::PacketKind;
using tunnel::ServerHello;

// Any failure from the seed source or from from_seed is passed on unchanged.
ProtoResult<GatewayIdentity> GatewayIdentity::generate() {
  auto seed = random_seed32();
  if (!seed) return std::unexpected(std::move(seed.error()));
  return from_seed(*seed);
}

// Derives one public key per level, 0 to 2, from the one seed, so public_key() can index the array
// by profile_level. The first level that fails ends the call with its error.
ProtoResult<GatewayIdentity> GatewayIdentity::from_seed(const Key32& seed) {
  std::array<Bytes, 3> keys;
  for (std::uint8_t level = 0; level < keys.size(); ++level) {
    auto key = sig_public_key(level, seed.span());
    if (!key) return std::unexpected(std::move(key.error()));
    keys[level] = std::move(*key);
  }
  return GatewayIdentity(seed, std::move(keys));
}

ProtoResult<GatewaySession::Accepted> GatewaySession::accept(const GatewayIdentity& identity,
                                                             const Behaviour& behaviour,
                                                             ByteView client_hello) {
  auto hello = tunnel::decode_client_hello(client_hello);
  if (!hello) return std::unexpected(std::move(hello.error()));
  // The client's version is checked against the real protocol version whatever the behaviour says.
  // behaviour.version only changes what is sent back.
  if (hello->version != tunnel::kProtocolVersion) {
    return std::unexpected(ProtocolError::version(hello->version, tunnel::kProtocolVersion));
  }
  const auto requested = profile_from_wire_id(hello->profile);
  if (!requested)
    return std::unexpected(ProtocolError::downgrade("client requested unknown profile"));
  // Mode values above TunnelMode::pq's are refused here, so the cast below only sees modes that
  // exist.
  if (hello->mode > static_cast<std::uint8_t>(TunnelMode::pq)) {
    return std::unexpected(ProtocolError::handshake("client requested unknown mode"));
  }
  const auto mode = static_cast<TunnelMode>(hello->mode);
  const std::uint8_t level = profile_level(*requested);

  // The identity that signs: the advertised one, or an impostor's.
  std::optional<GatewayIdentity> impostor;
  // A fresh identity is generated on every call with this switch. That costs key generation for
  // all three levels, and it signs with a key unrelated to the advertised one.
  if (behaviour.other_identity) {
    auto other = GatewayIdentity::generate();
    if (!other) return std::unexpected(std::move(other.error()));
    impostor.emplace(std::move(*other));
  }
  const GatewayIdentity& signer = impostor ? *impostor : identity;

  tunnel::ServerHelloCore core;
  core.version = behaviour.version;
  // profile_wire_id changes only the profile byte sent back. The signing level, the public key and
  // the session keys all still follow the requested profile.
  core.profile = behaviour.profile_wire_id.value_or(hello->profile);
  if (auto r = random_fill(core.gateway_random); !r) return std::unexpected(std::move(r.error()));
  core.identity_public_key = signer.public_key(*requested);

  std::optional<Key32> kem_secret;
  // Hybrid and pq encapsulate to the client's KEM key. Classical sends 17 bytes of 0xEE instead.
  if (mode != TunnelMode::classical) {
    auto enc = kem_encapsulate(level, hello->kem_public_key);
    if (!enc) return std::unexpected(std::move(enc.error()));
    core.kem_ciphertext = std::move(enc->ciphertext);
    kem_secret.emplace(std::move(enc->shared_secret));
  } else {
    // Not looked at by the client in this mode: send something that is no ciphertext at all.
    core.kem_ciphertext.assign(17, 0xEE);
  }

  std::optional<Key32> x25519_secret;
  if (mode != TunnelMode::pq) {
    auto secret = random_seed32();
    if (!secret) return std::unexpected(std::move(secret.error()));
    const Bytes pub = x25519_public(*secret);
    // At most 32 bytes are copied, so a shorter key would leave the rest of the array as it was.
    std::copy_n(pub.begin(), std::min<std::size_t>(32, pub.size()), core.x25519_public_key.begin());
    auto shared = x25519_shared(*secret, hello->x25519_public_key);
    if (!shared) return std::unexpected(std::move(shared.error()));
    x25519_secret.emplace(std::move(*shared));
  } else {
    core.x25519_public_key.fill(0xEE);  // not looked at by the client in this mode
  }

  // The transcript takes the client's hello exactly as received (M1), then the encoded core (M2).
  // finish later extends a copy of it to get h2, so it must hold exactly these two entries.
  GatewaySession session;
  session.behaviour_ = behaviour;
  session.transcript_ = transcript_new(kHandshakeLabel);
  transcript_append(session.transcript_, tunnel::kTranscriptLabelM1, client_hello);
  auto core_bytes = tunnel::encode_server_hello_core(core);
  if (!core_bytes) return std::unexpected(std::move(core_bytes.error()));
  transcript_append(session.transcript_, tunnel::kTranscriptLabelM2, *core_bytes);
  const TranscriptHash h1 = transcript_finish(session.transcript_);

  auto signature = sig_sign(level, signer.seed().span(), h1);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Flips the lowest bit of the middle byte: in a 100-byte signature, byte 50. The keys are still
  // derived from h1 because the signature is not part of the transcript.
  if (behaviour.bad_signature) signature->at(signature->size() / 2) ^= 0x01;

  // The X25519 secret goes in first and the KEM secret second. So hybrid passes two secrets, and
  // classical and pq pass one each.
  std::vector<ByteView> secrets;
  if (x25519_secret) secrets.emplace_back(x25519_secret->span());
  if (kem_secret) secrets.emplace_back(kem_secret->span());
  session.keys_ =
      tunnel::derive_session_keys(secrets, h1, *requested, mode, core.identity_public_key);
  // hello is moved only here, after the key exchange has read its public keys.
  session.hello_ = std::move(*hello);

  // core is moved only after derive_session_keys has read its identity key.
  auto reply = tunnel::encode_server_hello(ServerHello{std::move(core), std::move(*signature)});
  if (!reply) return std::unexpected(std::move(reply.error()));

  // The session and keys are built whatever the reply is. Silent leaves datagram empty so the
  // caller sends nothing. Truncated drops the encoded reply's last byte before framing. Empty is a
  // zero-byte datagram with no type byte.
  std::optional<Bytes> datagram;
  switch (behaviour.hello_reply) {
    case HelloReply::Normal:
      datagram = tunnel::frame_datagram(tunnel::DATAGRAM_SERVER_HELLO, *reply);
      break;
    case HelloReply::Silent:
      break;
    case HelloReply::Garbage:
      datagram = tunnel::frame_datagram(tunnel::DATAGRAM_SERVER_HELLO, Bytes(40, 0xA5));
      break;
    case HelloReply::Truncated:
      reply->pop_back();
      datagram = tunnel::frame_datagram(tunnel::DATAGRAM_SERVER_HELLO, *reply);
      break;
    case HelloReply::WrongType:
      datagram = tunnel::frame_datagram(tunnel::DATAGRAM_GATEWAY_PACKET, *reply);
      break;
    case HelloReply::Empty:
      datagram = Bytes{};
      break;
  }

  std::optional<Bytes> stray;
  switch (behaviour.stray) {
    case Stray::None:
      break;
    case Stray::Garbage:
      stray = tunnel::frame_datagram(tunnel::DATAGRAM_SERVER_HELLO, Bytes(40, 0xA5));
      break;
    case Stray::OtherType:
      stray = tunnel::frame_datagram(tunnel::DATAGRAM_GATEWAY_PACKET, Bytes(30, 0x01));
      break;
    case Stray::Empty:
      stray = Bytes{};
      break;
    case Stray::ForeignHello:
    // The nested call uses a default Behaviour with just one switch set, so its stray is None and
    // the recursion stops after one level. Its reply carries fresh randoms, so it differs from the
    // real reply.
    case Stray::BadTag: {
      // A second answer to the same ClientHello, well formed, from an impostor or spoilt.
      Behaviour spoilt;
      spoilt.other_identity = behaviour.stray == Stray::ForeignHello;
      spoilt.bad_signature = behaviour.stray == Stray::BadTag;
      auto other = accept(identity, spoilt, client_hello);
      if (!other) return std::unexpected(std::move(other.error()));
      stray = std::move(other->reply);
      // Kept so config_stray can send the same foreign reply again before the configuration.
      if (behaviour.stray == Stray::ForeignHello) session.foreign_hello_ = stray;
      break;
    }
  }
  return Accepted{std::move(session), std::move(datagram), std::move(stray)};
}

// The type bytes are swapped compared with accept, because the configuration step expects a
// gateway packet. BadTag flips the lowest bit of the reply's last byte, and an empty reply comes
// back as it is.
std::optional<Bytes> GatewaySession::config_stray(const Bytes& reply) const {
  switch (behaviour_.stray) {
    case Stray::None:
      return std::nullopt;
    case Stray::Garbage:
      return tunnel::frame_datagram(tunnel::DATAGRAM_GATEWAY_PACKET, Bytes(40, 0xA5));
    case Stray::OtherType:
      return tunnel::frame_datagram(tunnel::DATAGRAM_SERVER_HELLO, Bytes(30, 0x01));
    case Stray::Empty:
      return Bytes{};
    case Stray::ForeignHello:
      return foreign_hello_;
    case Stray::BadTag: {
      Bytes forged = reply;
      if (!forged.empty()) forged.back() ^= 0x01;
      return forged;
    }
  }
  // Reached only for a stray value outside the enumerators.
  return std::nullopt;
}

ProtoResult<std::optional<Bytes>> GatewaySession::finish(ByteView client_auth) {
  // A second ClientAuth is refused once the protector exists.
  if (protector_) return std::unexpected(ProtocolError::handshake("client already authenticated"));
  auto auth = tunnel::decode_client_auth(client_auth);
  if (!auth) return std::unexpected(std::move(auth.error()));

  // A copy is extended, so transcript_ keeps only M1 and M2. Here h2 hashes those two entries plus
  // the ClientAuth label with no data.
  Transcript t = transcript_;
  transcript_append(t, tunnel::kTranscriptLabelClientAuth, {});
  const TranscriptHash h2 = transcript_finish(t);
  // The client signs with the identity key it sent in m1, at the level of the negotiated profile.
  if (!sig_verify(profile_level(keys_.profile), hello_.identity_public_key, h2, auth->signature)) {
    return std::unexpected(ProtocolError::authentication("client signature verification failed"));
  }
  const AeadContext confirm = aead_init(keys_.c2g);
  // The confirmation is opened with the client-to-gateway key, a fixed nonce and fixed AAD. It
  // passes only if the plaintext equals h2.
  auto confirmed = aead_open(confirm, tunnel::kKeyConfirmationNonce, auth->key_confirmation,
                             as_bytes(tunnel::kKeyConfirmationAad));
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (!std::ranges::equal(*confirmed, h2)) {
    return std::unexpected(ProtocolError::authentication("key confirmation does not match"));
  }

  // The protector is created before the reply kind is looked at, so Silent and Empty still leave
  // the session authenticated.
  protector_.emplace(
      tunnel::create_protector(keys_, tunnel::ProtectorRole::Gateway, behaviour_.rekey_after));

  // Silent returns success holding no datagram. Empty returns a zero-length datagram without a
  // type byte.
  if (behaviour_.config_reply == ConfigReply::Silent) return std::optional<Bytes>{};
  if (behaviour_.config_reply == ConfigReply::Empty) return std::optional<Bytes>{Bytes{}};

  Bytes payload = tunnel::encode_session_config(behaviour_.config);
  if (behaviour_.config_reply == ConfigReply::BadConfig) {
    payload = {3, 0, 0, 0, 0, 0, 0, 0, '1', 0xC0, 0xAF};  // an overlong '/' in assigned_ip
  }
  const PacketKind kind = behaviour_.config_reply == ConfigReply::KeepaliveKind
                              ? PacketKind::Keepalive
                              : PacketKind::Control;
  // A configuration under a later generation comes from a sealer that ratcheted that far.
  tunnel::PacketProtector* sealer = &*protector_;
  std::optional<tunnel::PacketProtector> ahead;
  // With config_generation 3, two empty keepalives are sealed on `ahead` before the configuration;
  // with 1, none are. protector_ itself does not advance, and open() keeps using it.
  if (behaviour_.config_generation > 0) {
    ahead.emplace(tunnel::create_protector(keys_, tunnel::ProtectorRole::Gateway, 0));
    for (std::uint32_t g = 1; g < behaviour_.config_generation; ++g) {
      if (auto r = tunnel::seal_packet(*ahead, PacketKind::Keepalive, {}); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    sealer = &*ahead;
  }
  auto sealed = tunnel::seal_packet(*sealer, kind, payload);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // TagFailure flips the lowest bit of the sealed packet's last byte before framing.
  if (behaviour_.config_reply == ConfigReply::TagFailure) sealed->back() ^= 0x01;

  const std::uint8_t type = behaviour_.config_reply == ConfigReply::WrongType
                                ? tunnel::DATAGRAM_SERVER_HELLO
                                : tunnel::DATAGRAM_GATEWAY_PACKET;
  return std::optional<Bytes>{tunnel::frame_datagram(type, *sealed)};
}

ProtoResult<tunnel::OpenedPacket> GatewaySession::open(ByteView packet) {
  // Opening shares protector_ with the configuration that finish sealed.
  if (!protector_) return std::unexpected(ProtocolError::handshake("client not authenticated"));
  return tunnel::open_packet(*protector_, packet);
}

}  // namespace veltro::test_gateway
