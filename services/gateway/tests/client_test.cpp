#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <numeric>
#include <regex>
#include <thread>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "support.h"
#include "veltro/base/os_error.h"
#include "veltro/gateway/client.h"
#include "veltro/gateway/datagram_io.h"
#include "veltro/test_gateway/deadlines.h"
#include "veltro/test_gateway/server.h"
#include "veltro/test_support/send_hook.h"

namespace veltro::gateway {
namespace {

using asio::ip::udp;
using test_gateway::Behaviour;
using test_gateway::ConfigReply;
using test_gateway::HelloReply;
using test_gateway::TestGateway;
using namespace std::chrono_literals;

// Long enough never to fire on a loaded CI machine where the gateway does answer.
constexpr auto kGenerous = 30s;

class GatewayClientTest : public IoFixture, public ::testing::Test {
 protected:
  std::unique_ptr<TestGateway> start(Behaviour behaviour = {},
                                     udp::endpoint listen = {asio::ip::address_v4::loopback(), 0}) {
    auto gw = TestGateway::start(std::move(behaviour), listen);
    EXPECT_TRUE(gw.has_value()) << gw.error().message();
    return gw ? std::move(*gw) : nullptr;
  }

  ProtoResult<GatewayClient> connect(const TestGateway& gw, VpnProfile profile, TunnelMode mode,
                                     std::optional<Bytes> pin = std::nullopt,
                                     std::uint64_t rekey_after = REKEY_AFTER_PACKETS,
                                     std::chrono::steady_clock::duration timeout = kGenerous) {
    auto identity = tunnel::generate_client_identity(profile);
    EXPECT_TRUE(identity.has_value());
    return run(connect_gateway(gw.endpoint(), *identity, profile, mode, std::move(pin), rekey_after,
                               timeout));
  }

  using Clock = std::chrono::steady_clock;

  // One case's connect, as `prepare` readies it: the connect itself and its deadline.
  struct Connect {
    asio::awaitable<ProtoResult<GatewayClient>> connect;
    Clock::duration deadline;
  };
  // What came of one case's last connect.
  struct Attempt {
    std::optional<ProtoResult<GatewayClient>> result;
    Clock::duration deadline{};
    Clock::duration took{};
  };

  // Connects of cases that are decided at a deadline, run together, with each of the growing
  // deadlines in turn. `prepare(i, deadline)` readies case i and gives its connect (nothing when it
  // cannot); `as_expected(i, result)` says whether case i came out as it should. One that did not,
  // and ended only at its deadline, may have had its reply come too late (leaving the plain
  // time-out, or the failure of a stray datagram that came before the reply): it goes again.
  // One that came out otherwise before its deadline is decided as it stands.
  template <typename Prepare, typename AsExpected>
  std::vector<Attempt> connect_together(std::size_t cases, Prepare prepare,
                                        AsExpected as_expected) {
    std::vector<Attempt> attempts(cases);
    std::vector<std::size_t> pending(cases);
    std::iota(pending.begin(), pending.end(), std::size_t{0});
    for (const std::chrono::milliseconds deadline : test_gateway::growing_deadlines(kGenerous)) {
      for (const std::size_t i : pending) {
        std::optional<Connect> ready = prepare(i, deadline);
        if (!ready) return attempts;
        attempts[i] = Attempt{std::nullopt, ready->deadline, {}};
        asio::co_spawn(
            io_,
            [](Attempt& attempt, Connect connect) -> asio::awaitable<void> {
              const auto began = Clock::now();
              attempt.result = co_await std::move(connect.connect);
              attempt.took = Clock::now() - began;
            }(attempts[i], std::move(*ready)),
            asio::detached);
      }
      io_.restart();
      io_.run();
      std::erase_if(pending, [&](std::size_t i) {
        const Attempt& a = attempts[i];
        return !a.result || as_expected(i, *a.result) || a.took < a.deadline;
      });
      if (pending.empty()) break;
    }
    return attempts;
  }

  // A session whose gateway took one keepalive and then stopped: its port is closed, so the
  // system refuses what is sent to it next. `gateway_at`, when given, is where it listened.
  std::optional<GatewayClient> connected_then_gateway_stopped(udp::endpoint* gateway_at = nullptr) {
    auto gw = start();
    if (!gw) return std::nullopt;
    auto client = connect(*gw, VpnProfile::BASE, TunnelMode::classical);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) return std::nullopt;
    const bool sent = run(send_keepalive(*client)).has_value();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(gw->wait_for_keepalives(1, kGenerous));
    if (gateway_at != nullptr) *gateway_at = gw->endpoint();
    gw->stop();
    return std::move(*client);
  }
};

class ClientSocketTest : public IoFixture, public ::testing::Test {};

struct Suite {
  VpnProfile profile;
  TunnelMode mode;
};

class EverySuite : public GatewayClientTest, public ::testing::WithParamInterface<Suite> {};

TEST_P(EverySuite, ConnectsReadsConfigAndSendsKeepalives) {
  const auto [profile, mode] = GetParam();
  auto gw = start();
  ASSERT_TRUE(gw);
  const Bytes gateway_key = gw->identity_public_key(profile);

  auto client = connect(*gw, profile, mode, gateway_key);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->config(), Behaviour{}.config);
  EXPECT_EQ(client->gateway_identity(), gateway_key);
  EXPECT_EQ(client->profile(), profile);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(send_keepalive(*client)).has_value());
  ASSERT_TRUE(gw->wait_for_keepalives(3, kGenerous));
  EXPECT_EQ(run(send_generation(*client)), 0u);

  const auto seen = gw->observed();
  EXPECT_EQ(seen.client_hellos, 1u);
  EXPECT_EQ(seen.authenticated, 1u);
  EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
  EXPECT_EQ(seen.last_keepalive_datagram_size, 31u);
  ASSERT_EQ(seen.hellos.size(), 1u);
  const auto& hello = seen.hellos[0];
  EXPECT_EQ(hello.profile, profile_wire_id(profile));
  EXPECT_EQ(hello.mode, static_cast<std::uint8_t>(mode));
  const auto& params = level_params(profile_level(profile));
  EXPECT_EQ(hello.identity_public_key.size(), params.sig_public_key);
  EXPECT_EQ(hello.kem_public_key.size(),
            mode == TunnelMode::classical ? 0u : params.kem_encapsulation_key);
  EXPECT_EQ(hello.x25519_public_key == tunnel::Array32{}, mode == TunnelMode::pq);
}

std::string suite_name(const ::testing::TestParamInfo<Suite>& param) {
  static constexpr const char* kProfiles[] = {"BASE", "STRONG", "ULTRA"};
  static constexpr const char* kModes[] = {"classical", "hybrid", "pq"};
  return std::string(kProfiles[profile_level(param.param.profile)]) + "_" +
         kModes[static_cast<int>(param.param.mode)];
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndModes, EverySuite,
                         ::testing::Values(Suite{VpnProfile::BASE, TunnelMode::classical},
                                           Suite{VpnProfile::BASE, TunnelMode::hybrid},
                                           Suite{VpnProfile::BASE, TunnelMode::pq},
                                           Suite{VpnProfile::STRONG, TunnelMode::classical},
                                           Suite{VpnProfile::STRONG, TunnelMode::hybrid},
                                           Suite{VpnProfile::STRONG, TunnelMode::pq},
                                           Suite{VpnProfile::ULTRA, TunnelMode::classical},
                                           Suite{VpnProfile::ULTRA, TunnelMode::hybrid},
                                           Suite{VpnProfile::ULTRA, TunnelMode::pq}),
                         suite_name);

enum class Pin { None, Advertised, Prefix };

struct Misbehaving {
  const char* name;
  Behaviour behaviour;
  Pin pin;
  ProtocolError error;
};

Behaviour with(void (*tweak)(Behaviour&)) {
  Behaviour b;
  tweak(b);
  return b;
}

// The gateway misbehaves in one (or several) ways; the client names the first check that fails.
const Misbehaving kMisbehaving[] = {
    {"wrong version", with([](Behaviour& b) { b.version = 2; }), Pin::None,
     ProtocolError::version(2, 1)},
    {"wrong version beats bad signature and downgrade", with([](Behaviour& b) {
       b.version = 2;
       b.bad_signature = true;
       b.profile_wire_id = 1;
     }),
     Pin::Advertised, ProtocolError::version(2, 1)},
    {"unknown profile", with([](Behaviour& b) { b.profile_wire_id = 7; }), Pin::None,
     ProtocolError::downgrade("gateway selected unknown profile")},
    {"profile downgrade beats pin and signature", with([](Behaviour& b) {
       b.profile_wire_id = 3;
       b.bad_signature = true;
       b.other_identity = true;
     }),
     Pin::Advertised,
     ProtocolError::downgrade("gateway selected Veltro STRONG, client requested Veltro ULTRA")},
    {"other identity than pinned beats bad signature", with([](Behaviour& b) {
       b.other_identity = true;
       b.bad_signature = true;
     }),
     Pin::Advertised, ProtocolError::authentication("gateway identity does not match pinned key")},
    {"pin holding only a prefix of the key", Behaviour{}, Pin::Prefix,
     ProtocolError::authentication("gateway identity does not match pinned key")},
    {"bad signature", with([](Behaviour& b) { b.bad_signature = true; }), Pin::Advertised,
     ProtocolError::authentication("gateway signature verification failed")},
    {"garbage reply", with([](Behaviour& b) { b.hello_reply = HelloReply::Garbage; }), Pin::None,
     ProtocolError::serialization("io error: unexpected end of file")},
    {"truncated reply", with([](Behaviour& b) { b.hello_reply = HelloReply::Truncated; }),
     Pin::None, ProtocolError::serialization("io error: unexpected end of file")},
    {"reply behind the packet type",
     with([](Behaviour& b) { b.hello_reply = HelloReply::WrongType; }), Pin::None,
     ProtocolError::handshake("expected datagram type 0x02, got 0x10")},
    {"empty reply", with([](Behaviour& b) { b.hello_reply = HelloReply::Empty; }), Pin::None,
     ProtocolError::io("empty datagram")},
    {"config behind the hello type",
     with([](Behaviour& b) { b.config_reply = ConfigReply::WrongType; }), Pin::None,
     ProtocolError::handshake("expected datagram type 0x10, got 0x02")},
    {"empty config datagram", with([](Behaviour& b) { b.config_reply = ConfigReply::Empty; }),
     Pin::None, ProtocolError::io("empty datagram")},
    {"keepalive instead of config",
     with([](Behaviour& b) { b.config_reply = ConfigReply::KeepaliveKind; }), Pin::None,
     ProtocolError::handshake("expected session config (Control) packet after handshake")},
    {"bad session configuration",
     with([](Behaviour& b) { b.config_reply = ConfigReply::BadConfig; }), Pin::None,
     ProtocolError::serialization(
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1")},
    {"config tag failure", with([](Behaviour& b) { b.config_reply = ConfigReply::TagFailure; }),
     Pin::None, ProtocolError::authentication("AES-GCM tag verification failed")},
    {"config generation gap", with([](Behaviour& b) { b.config_generation = 4097; }), Pin::None,
     ProtocolError::tunnel("rekey generation gap too large")},
    {"stray garbage, then a reply with a bad signature", with([](Behaviour& b) {
       b.stray = test_gateway::Stray::Garbage;
       b.bad_signature = true;
     }),
     Pin::Advertised, ProtocolError::serialization("io error: unexpected end of file")},
    {"stray packet with a bad tag, then a keepalive instead of config", with([](Behaviour& b) {
       b.stray = test_gateway::Stray::BadTag;
       b.config_reply = ConfigReply::KeepaliveKind;
     }),
     Pin::None,
     ProtocolError::handshake("expected session config (Control) packet after handshake")},
};

// A gateway that only misbehaves is waited on until the deadline (what it sends might have been
// forged by someone else, with the real reply still to come), and then fails with the first
// failure seen. All cases wait at once, so the table costs one short deadline, not one each.
TEST_F(GatewayClientTest, MisbehavingGatewaysFailWithTheFirstFailingCheck) {
  constexpr std::size_t kCases = std::size(kMisbehaving);
  std::vector<std::unique_ptr<TestGateway>> gateways(kCases);
  std::vector<std::optional<tunnel::ClientIdentity>> identities(kCases);
  const auto attempts = connect_together(
      kCases,
      [&](std::size_t i, std::chrono::milliseconds deadline) -> std::optional<Connect> {
        const auto& c = kMisbehaving[i];
        gateways[i] = start(c.behaviour);
        auto identity = tunnel::generate_client_identity(VpnProfile::ULTRA);
        EXPECT_TRUE(identity.has_value());
        if (!gateways[i] || !identity) return std::nullopt;
        identities[i].emplace(std::move(*identity));
        std::optional<Bytes> pin;
        if (c.pin != Pin::None) pin = gateways[i]->identity_public_key(VpnProfile::ULTRA);
        if (c.pin == Pin::Prefix) pin->resize(pin->size() - 1);
        return Connect{connect_gateway(gateways[i]->endpoint(), *identities[i], VpnProfile::ULTRA,
                                       TunnelMode::hybrid, pin, REKEY_AFTER_PACKETS, deadline),
                       deadline};
      },
      [&](std::size_t i, const ProtoResult<GatewayClient>& result) {
        return !result && result.error() == kMisbehaving[i].error;
      });
  for (std::size_t i = 0; i < kCases; ++i) {
    const auto& c = kMisbehaving[i];
    ASSERT_TRUE(attempts[i].result.has_value()) << c.name;
    const auto& client = *attempts[i].result;
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error(), c.error) << c.name << ": " << client.error().message();
  }
}

// Someone who can forge the gateway's address sends a datagram just before each real reply: it is
// looked past, and the session is the real gateway's.
TEST_F(GatewayClientTest, StrayDatagramsBeforeTheRepliesAreLookedPast) {
  using test_gateway::Stray;
  for (const Stray stray :
       {Stray::Garbage, Stray::OtherType, Stray::Empty, Stray::ForeignHello, Stray::BadTag}) {
    SCOPED_TRACE(static_cast<int>(stray));
    Behaviour behaviour;
    behaviour.stray = stray;
    auto gw = start(behaviour);
    ASSERT_TRUE(gw);
    const Bytes gateway_key = gw->identity_public_key(VpnProfile::ULTRA);
    auto client = connect(*gw, VpnProfile::ULTRA, TunnelMode::hybrid, gateway_key);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->config(), Behaviour{}.config);
    EXPECT_EQ(client->gateway_identity(), gateway_key);
    ASSERT_TRUE(run(send_keepalive(*client)).has_value());
    EXPECT_TRUE(gw->wait_for_keepalives(1, kGenerous));
  }
}

TEST_F(GatewayClientTest, WithoutAPinAnyGatewayKeyIsAccepted) {
  auto gw = start(with([](Behaviour& b) { b.other_identity = true; }));
  ASSERT_TRUE(gw);
  auto client = connect(*gw, VpnProfile::BASE, TunnelMode::hybrid);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_NE(client->gateway_identity(), gw->identity_public_key(VpnProfile::BASE));
}

TEST_F(GatewayClientTest, ConfigUnderGeneration4096IsFollowed) {
  auto gw = start(with([](Behaviour& b) { b.config_generation = 4096; }));
  ASSERT_TRUE(gw);
  auto client = connect(*gw, VpnProfile::BASE, TunnelMode::classical);
  ASSERT_TRUE(client.has_value()) << client.error().message();
}

TEST_F(GatewayClientTest, SilentGatewaysTimeOutAfterOneAttempt) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::size_t client_auths;
  };
  const Case cases[] = {
      {"never answers", with([](Behaviour& b) { b.hello_reply = HelloReply::Silent; }), 0},
      {"no config after the handshake",
       with([](Behaviour& b) { b.config_reply = ConfigReply::Silent; }), 1},
  };
  for (const auto& c : cases) {
    // The gateway that answers the hello must do so within the deadline, for the client to send
    // its ClientAuth and then wait out the silence after it.
    std::unique_ptr<TestGateway> gw;
    std::optional<tunnel::ClientIdentity> identity;
    const auto attempts = connect_together(
        1,
        [&](std::size_t, std::chrono::milliseconds deadline) -> std::optional<Connect> {
          gw = start(c.behaviour);
          auto made = tunnel::generate_client_identity(VpnProfile::STRONG);
          if (!gw || !made) return std::nullopt;
          identity.emplace(std::move(*made));
          return Connect{
              connect_gateway(gw->endpoint(), *identity, VpnProfile::STRONG, TunnelMode::pq,
                              std::nullopt, REKEY_AFTER_PACKETS, deadline),
              deadline};
        },
        [&](std::size_t, const ProtoResult<GatewayClient>&) {
          return gw->observed().client_auths >= c.client_auths;
        });
    ASSERT_TRUE(gw);
    ASSERT_TRUE(attempts[0].result.has_value()) << c.name;
    const auto& client = attempts[0].result;
    ASSERT_FALSE(client->has_value()) << c.name;
    EXPECT_EQ(client->error(), ProtocolError::io("timed out waiting for gateway reply")) << c.name;
    gw->wait_for_client_auths(c.client_auths, kGenerous);
    const auto seen = gw->observed();
    EXPECT_EQ(seen.client_hellos, 1u) << c.name;
    EXPECT_EQ(seen.client_auths, c.client_auths) << c.name;
  }
}

TEST_F(GatewayClientTest, DefaultDeadlineIsFiveSeconds) {
  auto gw = start(with([](Behaviour& b) { b.hello_reply = HelloReply::Silent; }));
  ASSERT_TRUE(gw);
  auto identity = tunnel::generate_client_identity(VpnProfile::BASE);
  ASSERT_TRUE(identity.has_value());
  const auto began = std::chrono::steady_clock::now();
  auto client = run(connect_gateway(gw->endpoint(), *identity, VpnProfile::BASE,
                                    TunnelMode::classical, std::nullopt));
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "io error: timed out waiting for gateway reply");
  // A timer never fires early, so this lower bound holds however slow the machine is.
  EXPECT_GE(waited, tunnel::DATAGRAM_RECV_TIMEOUT);
}

TEST_F(GatewayClientTest, KeepalivesRatchetAtTheThreshold) {
  auto gw = start();
  ASSERT_TRUE(gw);
  auto client = connect(*gw, VpnProfile::BASE, TunnelMode::hybrid, std::nullopt, 2);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(send_keepalive(*client)).has_value());
  EXPECT_EQ(run(send_generation(*client)), 2u);
  ASSERT_TRUE(gw->wait_for_keepalives(5, kGenerous));
  EXPECT_EQ(gw->observed().keepalive_generations, (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
}

TEST_F(GatewayClientTest, SocketFamilyFollowsTheGateway) {
  auto v4 = start();
  ASSERT_TRUE(v4);
  auto c4 = connect(*v4, VpnProfile::BASE, TunnelMode::classical);
  ASSERT_TRUE(c4.has_value()) << c4.error().message();
  EXPECT_TRUE(c4->local_endpoint().address().is_v4());

  auto v6 = TestGateway::start({}, {asio::ip::address_v6::loopback(), 0});
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  auto c6 = connect(**v6, VpnProfile::BASE, TunnelMode::classical);
  ASSERT_TRUE(c6.has_value()) << c6.error().message();
  EXPECT_TRUE(c6->local_endpoint().address().is_v6());
}

// Datagrams that reach the client's port between bind and connect come from anyone, however much
// they look like the gateway's reply: the connect step throws them away, so the first receive
// takes what the gateway sent.
TEST_F(ClientSocketTest, DatagramsFromBeforeTheConnectAreNotTakenForTheGateways) {
  const asio::ip::address loopback = asio::ip::address_v4::loopback();
  udp::socket gateway(io_, udp::endpoint(loopback, 0));
  auto opened = open_client_socket(io_.get_executor(), gateway.local_endpoint());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  udp::socket& client = **opened;
  const udp::endpoint client_at(loopback, client.local_endpoint().port());

  // A forged reply, an empty datagram and one larger than any buffer the drain uses.
  udp::socket stranger(io_, udp::endpoint(loopback, 0));
  const Bytes forged{tunnel::DATAGRAM_SERVER_HELLO, 's', 't', 'r', 'a', 'n', 'g', 'e', 'r'};
  for (const Bytes& datagram : {forged, Bytes{}, Bytes(2000, 0x02)}) {
    stranger.send_to(asio::buffer(datagram), client_at);
  }
  client.wait(udp::socket::wait_read);  // the strangers' datagrams are queued
  ASSERT_TRUE(connect_client_socket(client, gateway.local_endpoint()).has_value());

  const Bytes reply{tunnel::DATAGRAM_SERVER_HELLO, 'g', 'w'};
  gateway.send_to(asio::buffer(reply), client_at);
  auto got = run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, kGenerous));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (Bytes{'g', 'w'}));
  // The drain left the socket blocking, as it found it.
  EXPECT_FALSE(client.non_blocking());
}

// An ICMP error ("port unreachable" naming both ports, which anyone can send) is a refusal that
// the system reports on the next receive. A wait for the gateway's reply notes it and goes on:
// the reply that follows is taken, and a deadline with nothing else fails with the refusal.
TEST_F(ClientSocketTest, ARefusalWhileWaitingIsNotedAndTheWaitGoesOn) {
  const asio::ip::address loopback = asio::ip::address_v4::loopback();
  for (const bool reply_follows : {false, true}) {
    SCOPED_TRACE(reply_follows ? "a reply follows" : "nothing follows");
    udp::endpoint gateway_at;
    {
      udp::socket taken(io_, udp::endpoint(loopback, 0));
      gateway_at = taken.local_endpoint();
    }  // a port with nobody on it
    auto opened = open_client_socket(io_.get_executor(), gateway_at);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    udp::socket& client = **opened;
    ASSERT_TRUE(connect_client_socket(client, gateway_at).has_value());
    const udp::endpoint client_at(loopback, client.local_endpoint().port());
    client.send(asio::buffer(Bytes{tunnel::DATAGRAM_CLIENT_HELLO}));
    ASSERT_TRUE(wait_for_socket_error(static_cast<int>(client.native_handle())));

    DatagramReceiver receiver(client);
    ReplyWait wait(receiver, tunnel::DATAGRAM_SERVER_HELLO, reply_follows ? kGenerous : 200ms);
    std::optional<udp::socket> gateway;
    if (reply_follows) {
      gateway.emplace(io_, gateway_at);
      gateway->send_to(asio::buffer(Bytes{tunnel::DATAGRAM_SERVER_HELLO, 'g', 'w'}), client_at);
    }
    auto got = run(wait.next());
    if (reply_follows) {
      ASSERT_TRUE(got.has_value()) << wait.failure().message();
      EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{'g', 'w'}));
    } else {
      ASSERT_FALSE(got.has_value());
      if (wait.failure().text() == kRecvTimedOut) {
        // Wine, which runs the Windows build's tests, loses the refusal before the receive.
        GTEST_SKIP() << "this system does not report ICMP refusals on UDP sockets";
      }
      EXPECT_EQ(wait.failure().kind(), ProtocolError::Kind::Io);
      EXPECT_NE(wait.failure().text().find("(os error "), std::string::npos)
          << wait.failure().text();
    }
  }
}

// On loopback a closed port makes the system refuse the next send, as a forged ICMP error or a
// gateway restarting does elsewhere. One refusal is survived: the keepalive goes again at once.
TEST_F(GatewayClientTest, AGatewayBackBeforeTheNextKeepaliveKeepsTheSession) {
  udp::endpoint gateway_at;
  auto client = connected_then_gateway_stopped(&gateway_at);
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(send_keepalive(*client)).has_value());  // "port unreachable" comes back
  std::this_thread::sleep_for(20ms);

  udp::socket back(io_, gateway_at);  // a plain socket on the port: only the datagrams count
  for (int i = 0; i < 3; ++i) {
    const auto sent = run(send_keepalive(*client));
    ASSERT_TRUE(sent.has_value()) << i << ": " << sent.error().message();
    EXPECT_EQ(*sent, KeepaliveResult::left) << i;
  }
  // All three arrive, the refused one included.
  for (int i = 0; i < 3; ++i) {
    auto keepalive = run(recv_datagram(back, tunnel::DATAGRAM_CLIENT_PACKET, kGenerous));
    ASSERT_TRUE(keepalive.has_value()) << i << ": " << keepalive.error().message();
    EXPECT_EQ(keepalive->size(), tunnel::kPacketOverhead);
  }
}

// A gateway that stays away behind a closed port: each keepalive's first send is refused with the
// port unreachable that the one before brought back (anyone could have sent it), and the keepalive
// goes again at once and leaves. So every call says it left and none ends the session.
TEST_F(GatewayClientTest, AClosedGatewayPortEndsNoSessionWhileTheResendsLeave) {
  auto client = connected_then_gateway_stopped();
  ASSERT_TRUE(client);
  for (int tick = 0; tick < 4; ++tick) {
    if (tick > 0) std::this_thread::sleep_for(20ms);  // a tick later; refused or not, it leaves
    const auto sent = run(send_keepalive(*client));
    ASSERT_TRUE(sent.has_value()) << tick << ": " << sent.error().message();
    EXPECT_EQ(*sent, KeepaliveResult::left) << tick;
  }
}

// The tests below step into the client's sends (veltro/test_support/send_hook.h), which a test can
// do on Linux.
#ifdef __linux__

// The address a socket sends from (`local`) or to.
udp::endpoint socket_address(int socket, bool local) {
  udp::endpoint address;
  socklen_t length = static_cast<socklen_t>(address.capacity());
  const int got = local ? ::getsockname(socket, address.data(), &length)
                        : ::getpeername(socket, address.data(), &length);
  if (got != 0) return {};
  address.resize(length);
  return address;
}

// Leaves a real refusal pending on the client's `socket`, as an ICMP error arriving at that very
// moment would: the gateway turns everyone away, a datagram goes to it from the socket, and the
// system's port unreachable comes back. Waits until the system holds it. The gateway then takes
// the client's datagrams again, unless it is to stay away.
bool hold_refusal(int socket, TestGateway& gateway, bool stays_away) {
  if (!gateway.only_from(gateway.endpoint())) return false;
  const std::uint8_t probe = 0;
  if (::send(socket, &probe, 1, 0) != 1) return false;
  const bool held = wait_for_socket_error(socket);
  return (stays_away || gateway.only_from(socket_address(socket, true))) && held;
}

int peer_port(int socket) {
  return socket_address(socket, false).port();
}

// Each keepalive call says whether its keepalive left, by the first send or by the one made again
// at once. Only a call whose keepalive did not leave, right after a call whose keepalive did not
// leave either, fails, with the first refusal's text. The refusals are real: a port unreachable
// left pending on the client's socket just before the send.
TEST_F(GatewayClientTest, KeepaliveCallsSayWhetherTheirKeepaliveLeft) {
  enum class Sends { go, first_refused, both_refused };  // what the system does to a call's sends
  enum class Result { left, refused, lost };
  struct Call {
    Sends sends;
    Result result;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"left", {{Sends::go, Result::left}}},
      {"refused once, the resend left", {{Sends::first_refused, Result::left}}},
      {"refused twice: not counted, the session goes on", {{Sends::both_refused, Result::refused}}},
      {"refused twice in two calls in a row",
       {{Sends::both_refused, Result::refused}, {Sends::both_refused, Result::lost}}},
      {"a resend that left in between",
       {{Sends::both_refused, Result::refused},
        {Sends::first_refused, Result::left},
        {Sends::both_refused, Result::refused},
        {Sends::go, Result::left},
        {Sends::both_refused, Result::refused},
        {Sends::both_refused, Result::lost}}},
  };
  const ProtocolError refusal = ProtocolError::io(os_error_text(ECONNREFUSED));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = start();
    ASSERT_TRUE(gw);
    auto client = connect(*gw, VpnProfile::BASE, TunnelMode::classical);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    int refusals = 0;  // of the current call's sends
    int sends = 0;
    bool held = true;
    veltro::testing::ScopedSendHook hook([&](int socket, ByteView datagram) {
      if (datagram.empty() || datagram[0] != tunnel::DATAGRAM_CLIENT_PACKET) return 0;
      if (++sends <= refusals) held = hold_refusal(socket, *gw, false) && held;
      return 0;
    });
    std::size_t left = 0;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      sends = 0;
      refusals = call.sends == Sends::go ? 0 : call.sends == Sends::first_refused ? 1 : 2;
      const auto got = run(send_keepalive(*client));
      ASSERT_TRUE(held) << "call " << i << ": no refusal came back";
      EXPECT_EQ(sends, call.sends == Sends::go ? 1 : 2) << "call " << i;
      switch (call.result) {
        case Result::left:
          ++left;
          ASSERT_TRUE(got.has_value()) << "call " << i << ": " << got.error().message();
          EXPECT_EQ(*got, KeepaliveResult::left) << "call " << i;
          break;
        case Result::refused:
          ASSERT_TRUE(got.has_value()) << "call " << i << ": " << got.error().message();
          EXPECT_EQ(*got, KeepaliveResult::refused) << "call " << i;
          break;
        case Result::lost:
          ASSERT_FALSE(got.has_value()) << "call " << i;
          EXPECT_EQ(got.error(), refusal) << "call " << i;
          break;
      }
    }
    // The keepalives that left, and only they, reached the gateway.
    EXPECT_TRUE(gw->wait_for_keepalives(left, kGenerous));
    EXPECT_EQ(gw->observed().keepalives, left);
  }
}

// A handshake request refused with what an ICMP error reports is sent again at once; refused again,
// it is as good as lost, and the step waits for its reply until the deadline, failing then with the
// first refusal when nothing authenticated arrived. The refusals are real where `error` is 0 (a
// port unreachable left pending on the client's socket just before the send) and stand in for the
// system's otherwise (routes that went away, and the other ICMP errors it reports on a send). Any
// other send error fails at once. All cases run at
// once, so the table costs one short deadline.
TEST_F(GatewayClientTest, RefusedHandshakeRequestsGoAgainAndAreWaitedOut) {
  enum class Outcome { connects, fails_at_the_deadline, fails_at_once };
  struct Case {
    const char* name;
    std::uint8_t request;
    int refused;      // of the request's sends: 1 the first, 2 the resend as well
    int error;        // 0: a real refusal; else the send fails with this errno, unsent
    bool stays_away;  // the gateway turns datagrams away from the first refusal on
    Outcome outcome;
    std::size_t hellos;  // what the gateway received
    std::size_t auths;
  };
  constexpr std::uint8_t kHello = tunnel::DATAGRAM_CLIENT_HELLO;
  constexpr std::uint8_t kAuth = tunnel::DATAGRAM_CLIENT_AUTH;
  const Case cases[] = {
      {"ClientHello refused once", kHello, 1, 0, false, Outcome::connects, 1, 1},
      {"ClientAuth refused once", kAuth, 1, 0, false, Outcome::connects, 1, 1},
      {"ClientHello refused twice", kHello, 2, 0, false, Outcome::fails_at_the_deadline, 0, 0},
      {"ClientAuth refused twice", kAuth, 2, 0, false, Outcome::fails_at_the_deadline, 1, 0},
      {"ClientAuth refused, the gateway stays away", kAuth, 1, 0, true,
       Outcome::fails_at_the_deadline, 1, 0},
      {"ClientHello: host unreachable once", kHello, 1, EHOSTUNREACH, false, Outcome::connects, 1,
       1},
      {"ClientAuth: host down once", kAuth, 1, EHOSTDOWN, false, Outcome::connects, 1, 1},
      {"ClientAuth: network unreachable twice", kAuth, 2, ENETUNREACH, false,
       Outcome::fails_at_the_deadline, 1, 0},
      // The other ICMP errors that Linux reports on a connected UDP socket.
      {"ClientHello: protocol unreachable once", kHello, 1, ENOPROTOOPT, false, Outcome::connects,
       1, 1},
      {"ClientHello: source host isolated once", kHello, 1, ENONET, false, Outcome::connects, 1, 1},
      {"ClientAuth: administratively prohibited once", kAuth, 1, EACCES, false, Outcome::connects,
       1, 1},
      {"ClientAuth: fragmentation needed once", kAuth, 1, EMSGSIZE, false, Outcome::connects, 1, 1},
      {"ClientAuth: parameter problem twice", kAuth, 2, EPROTO, false,
       Outcome::fails_at_the_deadline, 1, 0},
      {"ClientAuth: no buffer space", kAuth, 1, ENOBUFS, false, Outcome::fails_at_once, 1, 0},
  };
  constexpr std::size_t kCases = std::size(cases);
  std::vector<std::unique_ptr<TestGateway>> gateways(kCases);
  std::vector<int> sends(kCases, 0);
  std::vector<bool> held(kCases, true);
  veltro::testing::ScopedSendHook hook([&](int socket, ByteView datagram) {
    const int port = peer_port(socket);
    for (std::size_t i = 0; i < kCases; ++i) {
      const Case& c = cases[i];
      if (!gateways[i] || port != gateways[i]->endpoint().port() || datagram.empty() ||
          datagram[0] != c.request) {
        continue;
      }
      if (++sends[i] > c.refused) return 0;
      if (c.error != 0) return c.error;
      held[i] = hold_refusal(socket, *gateways[i], c.stays_away) && held[i];
      return 0;
    }
    return 0;
  });

  std::vector<std::optional<tunnel::ClientIdentity>> identities(kCases);
  const auto expected_error = [&](const Case& c) {
    return ProtocolError::io(os_error_text(c.error != 0 ? c.error : ECONNREFUSED));
  };
  // A case that fails at the deadline with the refusal of its ClientAuth needs the gateway's hello
  // within the deadline; one that came too late goes again.
  const auto attempts = connect_together(
      kCases,
      [&](std::size_t i, std::chrono::milliseconds deadline) -> std::optional<Connect> {
        gateways[i] = start();
        sends[i] = 0;
        held[i] = true;
        auto identity = tunnel::generate_client_identity(VpnProfile::BASE);
        EXPECT_TRUE(identity.has_value());
        if (!gateways[i] || !identity) return std::nullopt;
        identities[i].emplace(std::move(*identity));
        const Clock::duration wait = cases[i].outcome == Outcome::fails_at_the_deadline
                                         ? Clock::duration(deadline)
                                         : Clock::duration(kGenerous);
        return Connect{
            connect_gateway(gateways[i]->endpoint(), *identities[i], VpnProfile::BASE,
                            TunnelMode::classical, std::nullopt, REKEY_AFTER_PACKETS, wait),
            wait};
      },
      [&](std::size_t i, const ProtoResult<GatewayClient>& result) {
        return cases[i].outcome == Outcome::connects
                   ? result.has_value()
                   : !result && result.error() == expected_error(cases[i]);
      });

  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(held[i]) << "no refusal came back";
    EXPECT_EQ(sends[i], c.outcome == Outcome::fails_at_once ? 1 : 2);
    ASSERT_TRUE(attempts[i].result.has_value());
    const auto& client = *attempts[i].result;
    if (c.outcome == Outcome::connects) {
      ASSERT_TRUE(client.has_value()) << client.error().message();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error(), expected_error(c));
    }
    // A timer never fires early, so this lower bound holds however slow the machine is.
    if (c.outcome == Outcome::fails_at_the_deadline) {
      EXPECT_GE(attempts[i].took, attempts[i].deadline);
    }
    const auto seen = gateways[i]->observed();
    EXPECT_EQ(seen.client_hellos, c.hellos);
    EXPECT_EQ(seen.client_auths, c.auths);
  }
}

#endif  // __linux__

TEST_F(GatewayClientTest, IdentityOfAnotherProfileIsRefusedBeforeAnythingIsSent) {
  auto gw = start();
  ASSERT_TRUE(gw);
  auto identity = tunnel::generate_client_identity(VpnProfile::BASE);
  ASSERT_TRUE(identity.has_value());
  auto client = run(connect_gateway(gw->endpoint(), *identity, VpnProfile::ULTRA,
                                    TunnelMode::hybrid, std::nullopt));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(),
            ProtocolError::handshake("client identity profile does not match requested profile"));
  EXPECT_EQ(gw->observed().client_hellos, 0u);
}

TEST_F(GatewayClientTest, SessionsOnAMultiThreadedRuntime) {
  // Several sessions at once on four threads: receives with deadlines, keepalives and the
  // protector's mutex all run wherever the runtime puts them.
  auto gw = start();
  ASSERT_TRUE(gw);
  auto quiet = start(with([](Behaviour& b) { b.hello_reply = HelloReply::Silent; }));
  ASSERT_TRUE(quiet);
  asio::io_context pool(4);
  constexpr int kSessions = 8;
  std::atomic<int> connected{0};
  std::atomic<int> timed_out{0};
  auto session = [&](int i) -> asio::awaitable<void> {
    const auto profile = static_cast<VpnProfile>(i % 3);
    auto identity = tunnel::generate_client_identity(profile);
    if (!identity) co_return;
    if (i % 4 == 3) {
      auto r = co_await connect_gateway(quiet->endpoint(), *identity, profile, TunnelMode::hybrid,
                                        std::nullopt, REKEY_AFTER_PACKETS, 200ms);
      if (!r && r.error().text() == "timed out waiting for gateway reply") ++timed_out;
      co_return;
    }
    auto client = co_await connect_gateway(gw->endpoint(), *identity, profile, TunnelMode::hybrid,
                                           std::nullopt, 3, kGenerous);
    if (!client) co_return;
    // Awaited into a variable first: GCC 12 can resume a finished coroutine when co_await sits in
    // a condition.
    for (int k = 0; k < 10; ++k) {
      const auto sent = co_await send_keepalive(*client);
      if (!sent) co_return;
    }
    const auto generation = co_await send_generation(*client);
    if (generation == 3) ++connected;
  };
  for (int i = 0; i < kSessions; ++i) asio::co_spawn(pool, session(i), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { pool.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected.load(), 6);
  EXPECT_EQ(timed_out.load(), 2);
  EXPECT_TRUE(gw->wait_for_keepalives(60, kGenerous));
}

}  // namespace
}  // namespace veltro::gateway
