// The gateway's side of the protocol, for tests: answers a ClientHello with a signed ServerHello,
// checks the client's authentication and key confirmation, seals the session configuration and
// opens the client's packets. Switches make it misbehave in the ways a real gateway (or an
// attacker in its place) might. No sockets here; the test gateway server drives it over UDP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "veltro/base/bytes.h"
#include "veltro/base/secret.h"
#include "veltro/crypto/kdf.h"
#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/tunnel/handshake.h"
#include "veltro/tunnel/messages.h"
#include "veltro/tunnel/packet.h"
#include "veltro/tunnel/session_config.h"

namespace veltro::test_gateway {

// How the gateway answers a ClientHello.
enum class HelloReply : std::uint8_t {
  Normal,
  Silent,     // no answer at all
  Garbage,    // type 0x02 followed by bytes that do not decode
  Truncated,  // the reply one byte short
  WrongType,  // the reply behind type 0x10
  Empty,      // a datagram of zero bytes
};

// How the gateway sends the session configuration after a valid ClientAuth.
enum class ConfigReply : std::uint8_t {
  Normal,
  Silent,         // never sent
  WrongType,      // behind type 0x02 instead of 0x10
  Empty,          // a datagram of zero bytes
  KeepaliveKind,  // sealed as kind Keepalive instead of Control
  BadConfig,      // a Control packet whose payload is not a session configuration
  TagFailure,     // the sealed packet with one tag bit flipped
};

// A datagram the gateway sends from its own address just before each real reply (the ServerHello
// and the session configuration), as anyone who can forge that address could. A client that
// takes it for the reply fails a connect that should succeed.
enum class Stray : std::uint8_t {
  None,
  Garbage,       // the expected type followed by bytes that neither decode nor open
  OtherType,     // the type the client does not expect at that step
  Empty,         // a datagram of zero bytes
  ForeignHello,  // a well-formed reply signed by another identity (refused under a pin); at the
                 // configuration step, that reply again
  BadTag,        // the real reply with one bit of its signature, or of its packet's tag, flipped
};

struct Behaviour {
  std::uint16_t version = tunnel::kProtocolVersion;
  std::optional<std::uint8_t> profile_wire_id;  // default: the requested profile
  bool bad_signature = false;
  bool other_identity = false;  // answer with a second identity instead of the advertised one
  HelloReply hello_reply = HelloReply::Normal;
  ConfigReply config_reply = ConfigReply::Normal;
  std::uint32_t config_generation = 0;  // send the configuration under this key generation
  Stray stray = Stray::None;
  tunnel::SessionConfig config{"10.77.0.2",    "10.77.0.1", 24, 1380, {"10.77.0.1", "9.9.9.9"},
                               {"veltro.test"}};
  std::uint64_t rekey_after = 1'048'576;
};

// The gateway's long-term identity: one ML-DSA seed, a public key per profile level. The keys
// are derived once, when the identity is made: deriving one is an ML-DSA key generation, and
// doing it for every ClientHello made the stand-in cost a good part of a connect's time.
class GatewayIdentity {
 public:
  static ProtoResult<GatewayIdentity> generate();
  // Fails only when the library refuses the seed.
  static ProtoResult<GatewayIdentity> from_seed(const Key32& seed);

  const Key32& seed() const { return seed_; }
  const Bytes& public_key(VpnProfile profile) const { return public_keys_[profile_level(profile)]; }

 private:
  GatewayIdentity(const Key32& seed, std::array<Bytes, 3> public_keys)
      : seed_(seed), public_keys_(std::move(public_keys)) {}

  Key32 seed_;
  std::array<Bytes, 3> public_keys_;  // by profile level
};

// One client's session on the gateway side.
class GatewaySession {
 public:
  struct Accepted;

  // Answers m1 (the payload behind type 0x01). On success `reply` holds the whole datagram to
  // send (type byte included) or nothing when the behaviour says to stay silent.
  static ProtoResult<Accepted> accept(const GatewayIdentity& identity, const Behaviour& behaviour,
                                      ByteView client_hello);

  // Checks the ClientAuth (payload behind type 0x03): the client's signature over H2 with the
  // identity key it sent in m1 and the key confirmation. Returns the datagram carrying the
  // session configuration, or nothing when the behaviour says to stay silent.
  ProtoResult<std::optional<Bytes>> finish(ByteView client_auth);

  // The stray datagram to send before the configuration datagram `reply`, if the behaviour has
  // one.
  std::optional<Bytes> config_stray(const Bytes& reply) const;

  // Opens a client packet (payload behind type 0x11).
  ProtoResult<tunnel::OpenedPacket> open(ByteView packet);

  const tunnel::ClientHello& client_hello() const { return hello_; }
  const tunnel::SessionKeys& keys() const { return keys_; }
  bool authenticated() const { return protector_.has_value(); }

 private:
  GatewaySession() = default;

  Behaviour behaviour_;
  std::optional<Bytes> foreign_hello_;  // the ForeignHello stray, sent again before the config
  tunnel::ClientHello hello_;
  Transcript transcript_;
  tunnel::SessionKeys keys_;
  std::optional<tunnel::PacketProtector> protector_;
};

struct GatewaySession::Accepted {
  GatewaySession session;
  std::optional<Bytes> reply;
  std::optional<Bytes> stray;  // to send before the reply
};

}  // namespace veltro::test_gateway
