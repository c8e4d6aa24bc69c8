// The whole road against the in-process test gateway on a real UDP socket: connect, handshake,
// connected status, keepalives, disconnect; the error paths; a lost tunnel; and the events that
// the forwarder pushes on the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "recording_sink.h"
#include "test_support.h"
#include "veltro/base/os_error.h"
#include "veltro/desktop/commands.h"
#include "veltro/desktop/controller.h"
#include "veltro/desktop/forwarder.h"
#include "veltro/test_gateway/deadlines.h"
#include "veltro/test_gateway/server.h"
#include "veltro/test_support/send_hook.h"
#include "veltro/tunnel/datagram.h"

namespace veltro::desktop {
namespace {

using testing::phase_is;
using testing::RecordingSink;
using testing::run;
using Events = std::vector<RecordingSink::Emitted>;

// A gateway that answers is waited for with a deadline only a hang reaches; one that stays
// silent is given up after a short one, which is then the outcome.
constexpr auto kRecvTimeout = std::chrono::milliseconds(std::chrono::seconds(60));
constexpr auto kSilentRecvTimeout = std::chrono::milliseconds(300);
constexpr auto kKeepaliveInterval = std::chrono::milliseconds(5);

// An outcome decided when a wait's deadline passes (by the gateway's refused reply, or its silence)
// is tried with each of the growing deadlines in turn while `attempt(deadline)` says the machine
// was too slow to tell.
template <typename Attempt>
void with_growing_deadlines(Attempt attempt) {
  for (const std::chrono::milliseconds deadline : test_gateway::growing_deadlines(kRecvTimeout)) {
    if (attempt(deadline)) return;
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  void start_gateway(test_gateway::Behaviour behaviour = {}) {
    auto gw = test_gateway::TestGateway::start(std::move(behaviour));
    ASSERT_TRUE(gw) << gw.error().message();
    gateway_ = std::move(*gw);
  }
  ConnectRequest request(VpnProfile profile = VpnProfile::ULTRA,
                         TunnelMode mode = TunnelMode::hybrid) {
    ConnectRequest r;
    const auto ep = gateway_->endpoint();
    r.gateway = ep.address().to_string() + ":" + std::to_string(ep.port());
    r.profile = profile;
    r.mode = mode;
    return r;
  }
  SessionOptions options(SteadyClock::duration recv = kRecvTimeout) {
    return SessionOptions{gateway_client_connector(recv), kKeepaliveInterval};
  }
  std::expected<VpnStatus, ControllerError> connect(ConnectRequest r,
                                                    SteadyClock::duration recv = kRecvTimeout) {
    return run(rt_, vpn_connect(state_, std::move(r), options(recv)));
  }
  VpnStatus disconnect() { return run(rt_, vpn_disconnect(state_)); }
  VpnStatus wait(std::function<bool(const VpnStatus&)> done) {
    return testing::wait_status(rt_, state_, std::move(done));
  }
  void start_forwarder() { start_status_forwarder(state_, sink_, rt_.executor()); }
  // The phases of the recorded events, in order.
  std::vector<VpnPhase> event_phases() {
    std::vector<VpnPhase> out;
    for (const auto& e : sink_->events()) {
      for (VpnPhase p :
           {VpnPhase::disconnected, VpnPhase::connecting, VpnPhase::connected, VpnPhase::error}) {
        if (e.payload.find("\"phase\":\"" + std::string(phase_text(p)) + "\"") !=
            std::string::npos) {
          out.push_back(p);
        }
      }
    }
    return out;
  }

  Runtime rt_{2};
  AppState state_ = init_app_state();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<test_gateway::TestGateway> gateway_;
};

TEST_F(EndToEnd, ConnectKeepalivesDisconnect) {
  start_gateway();
  start_forwarder();
  ASSERT_TRUE(sink_->wait_until([](const Events& e) { return !e.empty(); }, testing::kHangLimit));
  ConnectRequest r = request(VpnProfile::ULTRA, TunnelMode::hybrid);
  r.gateway_id = " " + hex_encode(gateway_->identity_public_key(VpnProfile::ULTRA)) + "\n";
  r.toggles.split_tunnel = SplitTunnel::exclude({"192.168.0.0/16"});

  const auto answer = connect(r);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_NE(answer->phase, VpnPhase::disconnected);  // connecting, or already further
  EXPECT_EQ(answer->gateway, r.gateway);

  const VpnStatus up = wait([](const VpnStatus& s) { return s.keepalives >= 3; });
  EXPECT_EQ(up.phase, VpnPhase::connected);
  EXPECT_EQ(up.assigned_ip, "10.77.0.2");
  EXPECT_EQ(up.gateway_ip, "10.77.0.1");
  EXPECT_EQ(up.dns_servers, (std::vector<std::string>{"10.77.0.1", "9.9.9.9"}));
  EXPECT_EQ(up.mtu, 1380);
  EXPECT_EQ(up.rekeys, 0U);
  EXPECT_EQ(up.toggles, r.toggles);
  ASSERT_TRUE(up.crypto);
  EXPECT_EQ(up.crypto->kem, "ML-KEM-1024 + X25519 (hybrid)");
  EXPECT_EQ(up.crypto->sig, "ML-DSA-87");
  EXPECT_EQ(up.crypto->mode, "Hybrid");
  EXPECT_TRUE(up.crypto->post_quantum);
  EXPECT_EQ(up.crypto->gateway_identity,
            hex_encode(gateway_->identity_public_key(VpnProfile::ULTRA)));
  ASSERT_TRUE(gateway_->wait_for_keepalives(3, testing::kHangLimit));

  const VpnStatus down = disconnect();
  EXPECT_EQ(down.phase, VpnPhase::disconnected);
  EXPECT_FALSE(down.crypto);
  EXPECT_FALSE(down.assigned_ip);
  EXPECT_GE(down.keepalives, 3U);
  // Every keepalive counted in the status reaches the gateway and opens there.
  EXPECT_TRUE(gateway_->wait_for_keepalives(down.keepalives, testing::kHangLimit));
  EXPECT_EQ(gateway_->observed().client_hellos, 1U);

  ASSERT_TRUE(sink_->wait_until(
      [&](const Events& e) { return !e.empty() && e.back().payload == status_to_json(down); },
      testing::kHangLimit));
  // The events follow the phases in order: the initial record, connecting (unless merged),
  // connected, then disconnected. A record may arrive twice in a row.
  const std::vector<VpnPhase> phases = event_phases();
  ASSERT_GE(phases.size(), 3U);
  EXPECT_EQ(phases.front(), VpnPhase::disconnected);
  std::size_t i = 1;
  for (VpnPhase expected : {VpnPhase::connecting, VpnPhase::connected, VpnPhase::disconnected}) {
    const std::size_t start = i;
    while (i < phases.size() && phases[i] == expected) ++i;
    if (expected != VpnPhase::connecting) {
      EXPECT_GT(i, start) << phase_text(expected);
    }
  }
  EXPECT_EQ(i, phases.size());
}

TEST_F(EndToEnd, EveryProfileAndModeConnects) {
  start_gateway();
  for (VpnProfile profile : {VpnProfile::BASE, VpnProfile::STRONG, VpnProfile::ULTRA}) {
    for (TunnelMode mode : {TunnelMode::classical, TunnelMode::hybrid, TunnelMode::pq}) {
      SCOPED_TRACE(std::string(profile_text(profile)) + " " + std::string(tunnel_mode_text(mode)));
      ASSERT_TRUE(connect(request(profile, mode)));
      const VpnStatus up = wait([](const VpnStatus& s) {
        return s.phase != VpnPhase::connecting && (s.phase != VpnPhase::connected || s.keepalives);
      });
      ASSERT_EQ(up.phase, VpnPhase::connected) << up.error.value_or("");
      EXPECT_EQ(*up.crypto,
                make_crypto_info(profile, mode, gateway_->identity_public_key(profile)));
      EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
    }
  }
}

struct ErrorCase {
  const char* name;
  test_gateway::Behaviour behaviour;
  bool wrong_pin;
  std::string error;
};

TEST_F(EndToEnd, HandshakeFailuresEndInTheErrorPhaseWithTheProtocolText) {
  auto with = [](auto change) {
    test_gateway::Behaviour b;
    change(b);
    return b;
  };
  const ErrorCase cases[] = {
      {"silent gateway", with([](auto& b) { b.hello_reply = test_gateway::HelloReply::Silent; }),
       false, ProtocolError::io("timed out waiting for gateway reply").message()},
      {"bad signature", with([](auto& b) { b.bad_signature = true; }), false,
       ProtocolError::authentication("gateway signature verification failed").message()},
      {"pin mismatch",
       {},
       true,
       ProtocolError::authentication("gateway identity does not match pinned key").message()},
      {"keepalive instead of configuration",
       with([](auto& b) { b.config_reply = test_gateway::ConfigReply::KeepaliveKind; }), false,
       ProtocolError::handshake("expected session config (Control) packet after handshake")
           .message()},
      {"wrong version", with([](auto& b) { b.version = 2; }), false,
       ProtocolError::version(2, 1).message()},
  };
  start_forwarder();
  const std::string timed_out = ProtocolError::io("timed out waiting for gateway reply").message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r;
    VpnStatus failed;
    // A reply refused during the handshake is looked past until the deadline: one that came too
    // late leaves the plain time-out, and the case goes again.
    with_growing_deadlines([&](std::chrono::milliseconds deadline) {
      start_gateway(c.behaviour);
      r = request(VpnProfile::STRONG, TunnelMode::pq);
      r.toggles.auto_connect = true;
      if (c.wrong_pin) r.gateway_id = hex_encode(gateway_->identity_public_key(VpnProfile::BASE));
      EXPECT_TRUE(connect(r, deadline));
      failed = wait(phase_is(VpnPhase::error));
      if (failed.error != timed_out || c.error == timed_out) return true;
      disconnect();
      return false;
    });
    EXPECT_EQ(failed.error, c.error);
    EXPECT_FALSE(failed.crypto);
    EXPECT_EQ(failed.gateway, r.gateway);
    EXPECT_EQ(failed.profile, VpnProfile::STRONG);
    EXPECT_EQ(failed.toggles, r.toggles);
    // No reset follows the error: the first disconnect answers with it, the second clears it.
    EXPECT_EQ(disconnect().phase, VpnPhase::error);
    EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
    gateway_.reset();
  }
}

// The route to the gateway goes away: the system refuses every keepalive, its resend too, and the
// second such call in a row ends the session. (A gateway that merely closed its port does not: the
// port unreachable it brings back refuses the next send, but the resend then leaves.)
TEST_F(EndToEnd, LostTunnelEndsInErrorThenReset) {
  if (!veltro::testing::send_hook_supported()) GTEST_SKIP() << "sends cannot be stepped into here";
  start_gateway();
  ASSERT_TRUE(connect(request()));
  wait([](const VpnStatus& s) { return s.keepalives >= 2; });
  std::optional<veltro::testing::ScopedSendHook> no_route(
      std::in_place, [](int, ByteView datagram) {
        return !datagram.empty() && datagram[0] == tunnel::DATAGRAM_CLIENT_PACKET ? ENETUNREACH : 0;
      });
  const VpnStatus lost =
      wait([](const VpnStatus& s) { return s.phase == VpnPhase::error && !s.crypto; });
  no_route.reset();
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error, "tunnel lost: " + ProtocolError::io(os_error_text(ENETUNREACH)).message());
  EXPECT_FALSE(lost.assigned_ip);
  EXPECT_EQ(lost.uptime_secs, 0U);
  EXPECT_GE(lost.keepalives, 2U);
  // The ended task is still in the slot: a new connect is accepted without a disconnect.
  start_gateway();
  const auto again = connect(request());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->error);
  EXPECT_EQ(wait(phase_is(VpnPhase::connected)).phase, VpnPhase::connected);
  EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
}

TEST_F(EndToEnd, DisconnectDuringTheHandshakeTakesEffectAfterIt) {
  start_gateway();
  start_forwarder();
  ASSERT_TRUE(connect(request()));
  const VpnStatus down = disconnect();  // most likely while the handshake still runs
  EXPECT_EQ(down.phase, VpnPhase::disconnected);
  EXPECT_FALSE(down.crypto);
  EXPECT_EQ(gateway_->observed().client_auths, 1U);  // the handshake ran to its end

  // A handshake that fails instead ends in its error, also with a stop request waiting.
  start_gateway([] {
    test_gateway::Behaviour b;
    b.hello_reply = test_gateway::HelloReply::Silent;
    return b;
  }());
  ASSERT_TRUE(connect(request(), kSilentRecvTimeout));
  const VpnStatus failed = disconnect();
  EXPECT_EQ(failed.phase, VpnPhase::error);
  EXPECT_EQ(failed.error, ProtocolError::io("timed out waiting for gateway reply").message());
}

TEST_F(EndToEnd, SecondConnectWhileConnectingIsRefused) {
  start_gateway([] {
    test_gateway::Behaviour b;
    b.hello_reply = test_gateway::HelloReply::Silent;  // stays connecting until the deadline
    return b;
  }());
  // The second connect must come while the first still waits out its deadline. Should it come
  // later on a slow machine, the first may have ended and the second is rightly taken: then it
  // goes again with a longer deadline. A timer never fires early, so a second connect answered
  // within the deadline of the first one came while that one was still connecting.
  std::expected<VpnStatus, ControllerError> second;
  with_growing_deadlines([&](std::chrono::milliseconds deadline) {
    const auto began = SteadyClock::now();
    EXPECT_TRUE(connect(request(), deadline));
    second = connect(request(), deadline);
    const bool in_time = SteadyClock::now() - began < deadline;
    disconnect();
    return in_time || !second;
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "already connected or connecting");
  EXPECT_EQ(json_string(second.error().message()), "\"already connected or connecting\"");
}

}  // namespace
}  // namespace veltro::desktop
