/*
 * Runs the client handshake against the in-process test gateway over every profile and mode pair.
 * handshake_start yields the client hello and a state, and the gateway's accept answers the hello.
 * handshake_finish consumes that state together with the reply and yields the session keys plus
 * the client auth message. The gateway's finish answers that message with a protected packet,
 * which the client opens. Other tests refuse a mismatched profile, a state missing a secret and a
 * reply made for another hello, and one test pins how the session keys are derived from the shared
 * secrets.
 */
#include <gtest/gtest.h>

#include "veltro/crypto/primitives.h"
#include "veltro/test_gateway/responder.h"
#include "veltro/tunnel/handshake.h"
#include "veltro/tunnel/messages.h"
#include "veltro/tunnel/packet.h"

namespace veltro::tunnel {
namespace {

using test_gateway::Behaviour;
using test_gateway::GatewayIdentity;
using test_gateway::GatewaySession;

struct Suite {
  VpnProfile profile;
  TunnelMode mode;
};

// All nine profile and mode pairs; the tests loop over them in order.
const Suite kSuites[] = {
    {VpnProfile::BASE, TunnelMode::classical},  {VpnProfile::BASE, TunnelMode::hybrid},
    {VpnProfile::BASE, TunnelMode::pq},         {VpnProfile::STRONG, TunnelMode::classical},
    {VpnProfile::STRONG, TunnelMode::hybrid},   {VpnProfile::STRONG, TunnelMode::pq},
    {VpnProfile::ULTRA, TunnelMode::classical}, {VpnProfile::ULTRA, TunnelMode::hybrid},
    {VpnProfile::ULTRA, TunnelMode::pq},
};

// A payload of the gateway's reply datagram, without its type byte.
Bytes payload_of(const Bytes& datagram) {
  return Bytes(datagram.begin() + 1, datagram.end());
}

class Handshake : public ::testing::Test {
 protected:
  // The fixture builds a fresh gateway identity for each test.
  GatewayIdentity gateway = GatewayIdentity::generate().value();
};

TEST_F(Handshake, FirstMessageShapePerSuite) {
  for (const auto& [profile, mode] : kSuites) {
    const auto& params = level_params(profile_level(profile));
    const ClientIdentity identity = generate_client_identity(profile).value();
    EXPECT_EQ(identity.public_key.size(), params.sig_public_key);
    const HandshakeStart start = handshake_start(identity, profile, mode, std::nullopt).value();
    // Classical mode carries no KEM key, so that term is zero; the other 95 bytes and the identity
    // key are present in every suite.
    const std::size_t kem = mode == TunnelMode::classical ? 0 : params.kem_encapsulation_key;
    EXPECT_EQ(start.client_hello.size(), 95 + kem + params.sig_public_key);
    const ClientHello hello = decode_client_hello(start.client_hello).value();
    EXPECT_EQ(hello.version, 1);
    // The offered list is 1, 3, 5 whatever profile is chosen.
    EXPECT_EQ(hello.profiles, (Bytes{1, 3, 5}));
    EXPECT_EQ(hello.profile, profile_wire_id(profile));
    EXPECT_EQ(hello.mode, static_cast<std::uint8_t>(mode));
    EXPECT_EQ(hello.identity_public_key, identity.public_key);
    // PQ mode sends an all-zero X25519 field and keeps no X25519 key pair, classical mode keeps no
    // KEM seed, and hybrid mode keeps both.
    EXPECT_EQ(hello.x25519_public_key == Array32{}, mode == TunnelMode::pq);
    EXPECT_EQ(start.state.kem_seed.has_value(), mode != TunnelMode::classical);
    EXPECT_EQ(start.state.x25519_key_pair.has_value(), mode != TunnelMode::pq);
  }
}

TEST_F(Handshake, BothSidesAgreeOnEverySuite) {
  for (const auto& [profile, mode] : kSuites) {
    const ClientIdentity identity = generate_client_identity(profile).value();
    HandshakeStart start =
        handshake_start(identity, profile, mode, gateway.public_key(profile)).value();
    // accept yields the reply datagram and a session that later takes the client auth.
    auto accepted = GatewaySession::accept(gateway, Behaviour{}, start.client_hello).value();
    auto finish = handshake_finish(std::move(start.state), payload_of(*accepted.reply));
    ASSERT_TRUE(finish.has_value()) << finish.error().message();

    const SessionKeys& ours = finish->keys;
    const SessionKeys& theirs = accepted.session.keys();
    EXPECT_EQ(ours.master, theirs.master);
    EXPECT_EQ(ours.c2g, theirs.c2g);
    EXPECT_EQ(ours.g2c, theirs.g2c);
    EXPECT_EQ(ours.transcript_hash, theirs.transcript_hash);
    // Both sides must match on every key, while the two directions must still differ from each
    // other.
    EXPECT_NE(ours.c2g, ours.g2c);
    EXPECT_EQ(ours.gateway_identity, gateway.public_key(profile));
    EXPECT_EQ(ours.profile, profile);
    EXPECT_EQ(ours.mode, mode);

    const ClientAuth auth = decode_client_auth(finish->client_auth).value();
    EXPECT_EQ(auth.signature.size(), level_params(profile_level(profile)).sig_signature);
    EXPECT_EQ(auth.key_confirmation.size(), kKeyConfirmationSize);
    // The message is 96 bytes plus the signature, whose length depends on the profile's level.
    EXPECT_EQ(finish->client_auth.size(), 96 + auth.signature.size());
    // The gateway checks the client's signature and key confirmation and answers with the
    // configuration, which the client's protector opens.
    auto config = accepted.session.finish(finish->client_auth);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    // rekey_after governs only sealing, so 16 has no bearing on opening this packet.
    PacketProtector client = create_protector(ours, ProtectorRole::Client, 16);
    auto opened = open_packet(client, payload_of(**config));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->kind, PacketKind::Control);
  }
}

TEST_F(Handshake, IdentityOfAnotherProfileIsRefused) {
  const ClientIdentity identity = generate_client_identity(VpnProfile::STRONG).value();
  // A STRONG identity asked to run ULTRA is refused with a profile mismatch, whatever the two-byte
  // gateway key.
  auto r = handshake_start(identity, VpnProfile::ULTRA, TunnelMode::hybrid, Bytes{1, 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "handshake failed: client identity profile does not match requested profile");
}

TEST_F(Handshake, NothingIsReusedBetweenConnections) {
  const ClientIdentity a = generate_client_identity(VpnProfile::BASE).value();
  const ClientIdentity b = generate_client_identity(VpnProfile::BASE).value();
  EXPECT_NE(a.public_key, b.public_key);
  // Both hellos come from identity a, so any field that differs comes from the connection, not
  // from the identity.
  const auto ha = decode_client_hello(
      handshake_start(a, VpnProfile::BASE, TunnelMode::hybrid, std::nullopt)->client_hello);
  const auto hb = decode_client_hello(
      handshake_start(a, VpnProfile::BASE, TunnelMode::hybrid, std::nullopt)->client_hello);
  EXPECT_NE(ha->client_random, hb->client_random);
  EXPECT_NE(ha->x25519_public_key, hb->x25519_public_key);
  EXPECT_NE(ha->kem_public_key, hb->kem_public_key);
}

TEST_F(Handshake, StateWithoutItsSecretsIsRefused) {
  struct Case {
    TunnelMode mode;
    void (*strip)(ClientHandshake&);
    const char* text;
  };
  // Each case drops a secret that its mode needs, and finish must name exactly which one is
  // missing.
  const Case cases[] = {
      {TunnelMode::hybrid, [](ClientHandshake& s) { s.kem_seed.reset(); },
       "missing client KEM secret"},
      {TunnelMode::pq, [](ClientHandshake& s) { s.kem_seed.reset(); }, "missing client KEM secret"},
      {TunnelMode::hybrid, [](ClientHandshake& s) { s.x25519_key_pair.reset(); },
       "missing client X25519 secret"},
      {TunnelMode::classical, [](ClientHandshake& s) { s.x25519_key_pair.reset(); },
       "missing client X25519 secret"},
  };
  for (const auto& c : cases) {
    const ClientIdentity identity = generate_client_identity(VpnProfile::BASE).value();
    HandshakeStart start =
        handshake_start(identity, VpnProfile::BASE, c.mode, std::nullopt).value();
    auto accepted = GatewaySession::accept(gateway, Behaviour{}, start.client_hello).value();
    // The secret is stripped only after accept, so the gateway's reply is genuine and the missing
    // secret alone causes the refusal.
    c.strip(start.state);
    auto r = handshake_finish(std::move(start.state), payload_of(*accepted.reply));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), ProtocolError::handshake(c.text));
  }
}

TEST_F(Handshake, ReplyForAnotherFirstMessageFailsTheSignature) {
  // The gateway signs H1, which covers the whole first message: a reply made for another client
  // hello does not verify, even from the right gateway.
  const ClientIdentity identity = generate_client_identity(VpnProfile::BASE).value();
  HandshakeStart mine =
      handshake_start(identity, VpnProfile::BASE, TunnelMode::hybrid, std::nullopt).value();
  HandshakeStart other =
      handshake_start(identity, VpnProfile::BASE, TunnelMode::hybrid, std::nullopt).value();
  auto accepted = GatewaySession::accept(gateway, Behaviour{}, other.client_hello).value();
  // mine never reached the gateway; the reply answers other.
  auto r = handshake_finish(std::move(mine.state), payload_of(*accepted.reply));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ProtocolError::authentication("gateway signature verification failed"));
}

// Passing the same two secrets in swapped order must give a different master key.
TEST(SessionKeyDerivation, SecretOrderMatters) {
  Key32 x;
  Key32 k;
  x[0] = 1;
  k[0] = 2;
  TranscriptHash h{};
  const ByteView xk[] = {x.span(), k.span()};
  const ByteView kx[] = {k.span(), x.span()};
  const SessionKeys a = derive_session_keys(xk, h, VpnProfile::BASE, TunnelMode::hybrid, {});
  const SessionKeys b = derive_session_keys(kx, h, VpnProfile::BASE, TunnelMode::hybrid, {});
  EXPECT_NE(a.master, b.master);
  // Each traffic key comes from the master and the transcript hash under its direction label, and
  // the master comes from kdf_combine over the secrets in the order given.
  EXPECT_EQ(a.c2g, kdf_traffic(a.master, h, "c2g", 0));
  EXPECT_EQ(a.g2c, kdf_traffic(a.master, h, "g2c", 0));
  EXPECT_EQ(a.master, kdf_combine(xk, h));
}

}  // namespace
}  // namespace veltro::tunnel
