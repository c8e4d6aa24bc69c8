#include "veltro/desktop/controller.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "fake_gateway.h"
#include "test_support.h"

namespace veltro::desktop {
namespace {

using testing::FakeGateway;
using testing::phase_is;
using testing::run;
using testing::wait_status;

// ---- Address grammar ------------------------------------------------------------------------

struct AddressCase {
  const char* text;
  const char* address;  // nullptr: refused
  unsigned port;
  unsigned scope;
};

TEST(GatewayAddress, Grammar) {
  const AddressCase cases[] = {
      {"10.0.0.1:51820", "10.0.0.1", 51820, 0},
      {"0.0.0.0:0", "0.0.0.0", 0, 0},
      {"255.255.255.255:65535", "255.255.255.255", 65535, 0},
      {"10.0.0.1:051820", "10.0.0.1", 51820, 0},  // a port is a plain decimal number
      {"[2001:db8::1]:51820", "2001:db8::1", 51820, 0},
      {"[fe80::1%3]:443", "fe80::1", 443, 3},
      {"[::]:1", "::", 1, 0},
      {"[::1]:1", "::1", 1, 0},
      {"[1::]:1", "1::", 1, 0},
      {"[1:2:3:4:5:6:7:8]:1", "1:2:3:4:5:6:7:8", 1, 0},
      {"[1:2:3:4:5:6:7::]:1", "1:2:3:4:5:6:7:0", 1, 0},
      {"[::2:3:4:5:6:7:8]:1", "0:2:3:4:5:6:7:8", 1, 0},
      {"[::ffff:192.0.2.1]:9", "::ffff:192.0.2.1", 9, 0},
      {"[1:2:3:4:5:6:1.2.3.4]:9", "1:2:3:4:5:6:102:304", 9, 0},
      {"[ABCD:ef01::]:9", "abcd:ef01::", 9, 0},
      {"[fe80::1%4294967295]:1", "fe80::1", 1, 4294967295U},
      // Refused.
      {"gateway.example.com:51820", nullptr, 0, 0},
      {"localhost:1", nullptr, 0, 0},
      {"10.0.0.1", nullptr, 0, 0},
      {" 10.0.0.1:51820", nullptr, 0, 0},
      {"10.0.0.1:51820 ", nullptr, 0, 0},
      {"010.0.0.1:51820", nullptr, 0, 0},
      {"10.00.0.1:51820", nullptr, 0, 0},
      {"10.0.0.1:65536", nullptr, 0, 0},
      {"256.0.0.1:1", nullptr, 0, 0},
      {"1.2.3:1", nullptr, 0, 0},
      {"1.2.3.4.5:1", nullptr, 0, 0},
      {"10.0.0.1:", nullptr, 0, 0},
      {"10.0.0.1:+1", nullptr, 0, 0},
      {"10.0.0.1:-1", nullptr, 0, 0},
      {":51820", nullptr, 0, 0},
      {"", nullptr, 0, 0},
      {"2001:db8::1:51820", nullptr, 0, 0},  // IPv6 without brackets
      {"[2001:db8::1]", nullptr, 0, 0},
      {"[2001:db8::1]:", nullptr, 0, 0},
      {"[2001:db8::1]:65536", nullptr, 0, 0},
      {"[1:2:3:4:5:6:7:8:9]:1", nullptr, 0, 0},
      {"[1:2:3:4:5:6:7:8::]:1", nullptr, 0, 0},  // "::" must stand for at least one group
      {"[1::2::3]:1", nullptr, 0, 0},
      {"[12345::]:1", nullptr, 0, 0},
      {"[:1::]:1", nullptr, 0, 0},
      {"[1.2.3.4::]:1", nullptr, 0, 0},  // the IPv4 part comes last
      {"[1:2:3:4:5:6::1.2.3.4]:1", nullptr, 0, 0},
      {"[::01.2.3.4]:1", nullptr, 0, 0},
      {"[fe80::1%eth0]:1", nullptr, 0, 0},
      {"[fe80::1%]:1", nullptr, 0, 0},
      {"[fe80::1%4294967296]:1", nullptr, 0, 0},
      {"[::1] :1", nullptr, 0, 0},
      {"10.0.0.1:5\xC2\xB9", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_socket_address(c.text);
    if (c.address == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const asio::ip::address expected = asio::ip::make_address(c.address);
    if (expected.is_v6()) {
      ASSERT_TRUE(r->address().is_v6());
      EXPECT_EQ(r->address().to_v6().to_bytes(), expected.to_v6().to_bytes());
      EXPECT_EQ(r->address().to_v6().scope_id(), c.scope);
    } else {
      EXPECT_EQ(r->address(), expected);
    }
    EXPECT_EQ(r->port(), c.port);
  }
}

// ---- Pin ------------------------------------------------------------------------------------

struct PinCase {
  const char* name;
  std::optional<std::string> pin;
  std::optional<Bytes> bytes;  // when accepted
  const char* error;           // nullptr: accepted
};

TEST(GatewayPin, Grammar) {
  const PinCase cases[] = {
      {"absent", std::nullopt, std::nullopt, nullptr},
      {"empty", "", std::nullopt, nullptr},
      {"only white space", " \t\n\xE3\x80\x80", std::nullopt, nullptr},
      {"mixed case with blanks", " AbCd ", Bytes{0xAB, 0xCD}, nullptr},
      {"unicode blanks trimmed",
       "\xC2\xA0"
       "00ff\xE2\x80\x83",
       Bytes{0x00, 0xFF}, nullptr},
      {"odd length", "abc", std::nullopt, "Odd number of digits"},
      {"bad second digit", "0g", std::nullopt, "Invalid character 'g' at position 1"},
      {"bad first digit", "x0", std::nullopt, "Invalid character 'x' at position 0"},
      {"inner blank", "ab cd", std::nullopt, "Odd number of digits"},
      {"inner blank even", "a bc", std::nullopt, "Invalid character ' ' at position 1"},
      // The offending byte is shown as the character of that code point.
      {"multibyte", "00\xC3\xA9", std::nullopt, "Invalid character '\xC3\x83' at position 2"},
      {"position counts the trimmed text", "  00zz", std::nullopt,
       "Invalid character 'z' at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_gateway_pin(c.pin);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

TEST(ControllerErrorText, Variants) {
  EXPECT_EQ(ControllerError::invalid_gateway(" x:1", "invalid socket address syntax").message(),
            "invalid gateway address ' x:1': invalid socket address syntax");
  EXPECT_EQ(ControllerError::invalid_gateway_id("Odd number of digits").message(),
            "invalid gateway id pin: Odd number of digits");
  EXPECT_EQ(ControllerError::already_connected().message(), "already connected or connecting");
}

// ---- Connect and disconnect with a stand-in gateway -----------------------------------------

class ConnectTest : public ::testing::Test {
 protected:
  ConnectRequest request(std::string gateway = "10.0.0.1:51820") {
    ConnectRequest r;
    r.gateway = std::move(gateway);
    r.profile = VpnProfile::STRONG;
    r.mode = TunnelMode::hybrid;
    r.toggles.kill_switch = false;
    r.toggles.split_tunnel = SplitTunnel::include({"10.0.0.0/8"});
    return r;
  }
  SessionOptions options() {
    return SessionOptions{gateway_.connector(), std::chrono::milliseconds(1)};
  }
  std::expected<VpnStatus, ControllerError> connect(ConnectRequest r) {
    return run(rt_, vpn_connect(state_, std::move(r), options()));
  }
  VpnStatus disconnect() { return run(rt_, vpn_disconnect(state_)); }
  VpnStatus wait(std::function<bool(const VpnStatus&)> done) {
    return wait_status(rt_, state_, std::move(done));
  }
  bool slot_empty() {
    auto g = state_.session->try_lock();
    return g && !(*g)->has_value();
  }
  // Waits for the end of the task in the slot, whatever status it left.
  void join_task() {
    TaskHandle task;
    {
      auto slot = state_.session->try_lock();
      ASSERT_TRUE(slot && (*slot)->has_value());
      task = (**slot)->task;
    }
    run(rt_, task.join());
  }

  Runtime rt_{2};
  AppState state_ = init_app_state();
  FakeGateway gateway_;
};

TEST_F(ConnectTest, AcceptedConnectAnswersConnectingThenRunsTheSession) {
  gateway_.handshake_gate = std::make_shared<Notifier>();
  const auto answer = connect(request());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->phase, VpnPhase::connecting);
  EXPECT_EQ(answer->gateway, "10.0.0.1:51820");
  EXPECT_EQ(answer->profile, VpnProfile::STRONG);
  EXPECT_EQ(answer->toggles, request().toggles);
  EXPECT_FALSE(answer->crypto);

  gateway_.handshake_gate->notify_one();
  const VpnStatus up = wait([](const VpnStatus& s) { return s.keepalives >= 3; });
  EXPECT_EQ(up.phase, VpnPhase::connected);
  EXPECT_EQ(up.assigned_ip, "10.8.0.2");
  EXPECT_EQ(up.gateway_ip, "10.8.0.1");
  EXPECT_EQ(up.dns_servers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(up.mtu, 1380);
  ASSERT_TRUE(up.crypto);
  EXPECT_EQ(*up.crypto, (CryptoInfo{"ML-KEM-768 + X25519 (hybrid)", "ML-DSA-65", "AES-256-GCM",
                                    "Hybrid", true, "00abff"}));
  EXPECT_EQ(up.gateway, "10.0.0.1:51820");
  EXPECT_EQ(gateway_.connects.load(), 1);

  const VpnStatus down = disconnect();
  EXPECT_EQ(down.phase, VpnPhase::disconnected);
  EXPECT_FALSE(down.assigned_ip);
  EXPECT_FALSE(down.gateway_ip);
  EXPECT_FALSE(down.crypto);
  EXPECT_EQ(down.uptime_secs, 0U);
  EXPECT_GE(down.keepalives, 3U);  // kept, like the DNS servers and the MTU
  EXPECT_EQ(down.dns_servers.size(), 2U);
  EXPECT_EQ(down.mtu, 1380);
  EXPECT_EQ(gateway_.sessions_released.load(), 1);  // the task ended before the answer
  EXPECT_TRUE(slot_empty());
}

TEST_F(ConnectTest, FirstKeepaliveAtOnceWithUptimeZero) {
  SessionOptions slow{gateway_.connector(), std::chrono::hours(1)};
  ASSERT_TRUE(run(rt_, vpn_connect(state_, request(), slow)));
  const VpnStatus s = wait([](const VpnStatus& st) { return st.keepalives == 1; });
  EXPECT_EQ(s.uptime_secs, 0U);
  EXPECT_EQ(s.rekeys, 0U);
  disconnect();
}

TEST_F(ConnectTest, RekeysFollowTheSendGeneration) {
  gateway_.keepalives_per_generation = 2;
  ASSERT_TRUE(connect(request()));
  const VpnStatus s = wait([](const VpnStatus& st) { return st.keepalives >= 5; });
  EXPECT_EQ(s.rekeys, s.keepalives / 2);
  disconnect();
}

TEST_F(ConnectTest, SecondConnectWhileConnectingOrConnectedIsRefused) {
  gateway_.handshake_gate = std::make_shared<Notifier>();
  ASSERT_TRUE(connect(request()));
  // Refused before the address is looked at: a bad address still gets the refusal.
  for (const char* gateway : {"10.0.0.2:1", "not an address"}) {
    const auto second = connect(request(gateway));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "already connected or connecting");
  }
  gateway_.handshake_gate->notify_one();
  wait(phase_is(VpnPhase::connected));
  const auto third = connect(request("10.0.0.3:1"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), ControllerError::already_connected());
  EXPECT_EQ(gateway_.connects.load(), 1);
  EXPECT_EQ(status_snapshot(state_).gateway, "10.0.0.1:51820");
  disconnect();
}

TEST_F(ConnectTest, RefusedRequestsChangeNothing) {
  const VpnStatus before = status_snapshot(state_);
  const std::uint64_t version = state_.status_tx->version();
  struct Case {
    const char* gateway;
    std::optional<std::string> pin;
    const char* error;
  };
  const Case cases[] = {
      {"host.example:51820", std::nullopt,
       "invalid gateway address 'host.example:51820': invalid socket address syntax"},
      // The address is checked before the pin.
      {"010.0.0.1:51820", "zz",
       "invalid gateway address '010.0.0.1:51820': invalid socket address syntax"},
      {"10.0.0.1:51820", "abc", "invalid gateway id pin: Odd number of digits"},
      {"10.0.0.1:51820", "0g", "invalid gateway id pin: Invalid character 'g' at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    ConnectRequest r = request(c.gateway);
    r.gateway_id = c.pin;
    const auto answer = connect(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
  }
  EXPECT_EQ(status_snapshot(state_), before);
  EXPECT_EQ(state_.status_tx->version(), version);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(gateway_.connects.load(), 0);
}

TEST_F(ConnectTest, HandshakeFailureEndsInErrorAndANewConnectIsAccepted) {
  gateway_.connect_error = ProtocolError::io("timed out waiting for gateway reply");
  ASSERT_TRUE(connect(request()));
  const VpnStatus failed = wait(phase_is(VpnPhase::error));
  EXPECT_EQ(failed.error, ProtocolError::io("timed out waiting for gateway reply").message());
  EXPECT_FALSE(failed.crypto);
  EXPECT_EQ(failed.gateway, "10.0.0.1:51820");
  EXPECT_EQ(failed.profile, VpnProfile::STRONG);
  EXPECT_EQ(failed.toggles, request().toggles);

  // Accepted without a disconnect; the fresh status clears the old error.
  gateway_.connect_error.reset();
  gateway_.handshake_gate = std::make_shared<Notifier>();
  const auto again = connect(request("10.0.0.9:9"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, VpnPhase::connecting);
  EXPECT_FALSE(again->error);
  gateway_.handshake_gate->notify_one();
  wait(phase_is(VpnPhase::connected));
  disconnect();
}

TEST_F(ConnectTest, TunnelLostThenReset) {
  gateway_.fail_keepalive = 3;
  ASSERT_TRUE(connect(request()));
  // The tunnel-lost write keeps the crypto descriptor; the reset that follows clears it.
  const VpnStatus s =
      wait([](const VpnStatus& st) { return st.phase == VpnPhase::error && !st.crypto; });
  EXPECT_EQ(s.error,
            "tunnel lost: " + ProtocolError::io("Connection refused (os error 111)").message());
  EXPECT_FALSE(s.crypto);
  EXPECT_FALSE(s.assigned_ip);
  EXPECT_EQ(s.keepalives, 2U);

  // The first disconnect waits for the ended task, empties the slot and answers with the error;
  // the second sets disconnected and keeps the text.
  EXPECT_EQ(disconnect().phase, VpnPhase::error);
  EXPECT_EQ(gateway_.sessions_released.load(), 1);
  EXPECT_EQ(gateway_.keepalives.load(), 2U);  // the failed send was not retried
  const VpnStatus second = disconnect();
  EXPECT_EQ(second.phase, VpnPhase::disconnected);
  EXPECT_EQ(second.error, s.error);
}

// The session counts the keepalives that left, and only those: a call whose keepalive the system
// refused twice succeeds without it, and the count stays. The script ends each session with a call
// that fails (the client's second such call in a row), so every case ends in a final status.
TEST_F(ConnectTest, OnlyKeepalivesThatLeftAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> refused;  // calls (1-based) whose keepalive did not leave
    std::uint64_t lost_at;               // the call that fails
    std::uint64_t counted;
  };
  const Case cases[] = {
      {"every keepalive left", {}, 4, 3},
      {"one did not leave", {2}, 4, 2},
      {"the first did not leave", {1}, 3, 1},
      {"none left", {1}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.refused_keepalives = c.refused;
    gateway_.fail_keepalive = c.lost_at;
    const auto accepted = connect(request());
    ASSERT_TRUE(accepted) << accepted.error().message();
    join_task();
    const VpnStatus ended = status_snapshot(state_);
    EXPECT_EQ(ended.phase, VpnPhase::error);
    EXPECT_EQ(ended.error,
              "tunnel lost: " + ProtocolError::io("Connection refused (os error 111)").message());
    EXPECT_EQ(ended.keepalives, c.counted);
    EXPECT_EQ(disconnect().phase, VpnPhase::error);
  }
}

// A step that throws still ends the session in a final status: before the connected status as a
// failed handshake, after it as a lost tunnel followed by the reset. Left "connecting" (or
// "connected"), the page could neither connect again nor tell what happened.
TEST_F(ConnectTest, AThrowingStepEndsTheSessionInAFinalStatus) {
  using testing::Throw;
  const std::string standard = ProtocolError::io("stand-in threw").message();
  const std::string other = ProtocolError::io(std::string(kSessionTaskFailure)).message();
  struct Case {
    const char* name;
    Throw handshake;
    Throw keepalive;
    std::string error;
    std::uint64_t keepalives;
  };
  const Case cases[] = {
      {"handshake throws a std::exception", Throw::standard, Throw::nothing, standard, 0},
      {"handshake throws something else", Throw::other, Throw::nothing, other, 0},
      {"keepalive throws a std::exception", Throw::nothing, Throw::standard,
       "tunnel lost: " + standard, 1},
      {"keepalive throws something else", Throw::nothing, Throw::other, "tunnel lost: " + other, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.handshake_throws = c.handshake;
    gateway_.keepalive_throws = c.keepalive;
    gateway_.throw_at_keepalive = 2;
    const auto accepted = connect(request());
    ASSERT_TRUE(accepted) << accepted.error().message();
    join_task();
    const VpnStatus ended = status_snapshot(state_);
    EXPECT_EQ(ended.phase, VpnPhase::error);
    EXPECT_EQ(ended.error, c.error);
    EXPECT_FALSE(ended.crypto);  // after a lost tunnel the reset ran as well
    EXPECT_FALSE(ended.assigned_ip);
    EXPECT_EQ(ended.keepalives, c.keepalives);
    // The ways out work: a disconnect empties the slot, and the next case connects again.
    EXPECT_EQ(disconnect().phase, VpnPhase::error);
    EXPECT_TRUE(slot_empty());
  }
  // And with nothing thrown the road is as usual.
  gateway_.handshake_throws = Throw::nothing;
  gateway_.keepalive_throws = Throw::nothing;
  ASSERT_TRUE(connect(request()));
  wait(phase_is(VpnPhase::connected));
  EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
}

TEST_F(ConnectTest, DisconnectDuringTheHandshakeWaitsForItsEnd) {
  gateway_.handshake_gate = std::make_shared<Notifier>();
  ASSERT_TRUE(connect(request()));
  auto disconnected = asio::co_spawn(rt_.executor(), vpn_disconnect(state_), asio::use_future);
  gateway_.handshake_gate->notify_one();
  const VpnStatus s = testing::finish(std::move(disconnected));
  // The answer came only after the handshake had finished and the task had ended.
  EXPECT_EQ(gateway_.handshakes_done.load(), 1);
  EXPECT_EQ(gateway_.sessions_released.load(), 1);
  EXPECT_EQ(s.phase, VpnPhase::disconnected);
  EXPECT_FALSE(s.crypto);
}

TEST_F(ConnectTest, DisconnectWithoutASessionKeepsTheErrorText) {
  replace_status(*state_.status_tx, [] {
    VpnStatus s;
    s.phase = VpnPhase::error;
    s.error = "handshake failed: x";
    return s;
  }());
  const VpnStatus s = disconnect();
  EXPECT_EQ(s.phase, VpnPhase::disconnected);
  EXPECT_EQ(s.error, "handshake failed: x");
  EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
}

TEST_F(ConnectTest, TwoDisconnectsInARowWhileConnected) {
  ASSERT_TRUE(connect(request()));
  wait(phase_is(VpnPhase::connected));
  EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
  EXPECT_EQ(disconnect().phase, VpnPhase::disconnected);
  EXPECT_TRUE(slot_empty());
}

// A lost tunnel leaves the old task with one status write still to make (its reset). A connect
// accepted in that gap must not let that write land on the new session: the connect waits for the
// old task to end first. One worker thread makes the order of events fixed: the connect runs up
// to its first wait, then the old task is let go.
TEST(ConnectOrder, OldTaskEndsBeforeTheNewSessionIsPublished) {
  Runtime rt(1);
  AppState state = init_app_state();
  FakeGateway gateway;
  gateway.handshake_gate = std::make_shared<Notifier>();  // the new session stays connecting

  auto release_old = std::make_shared<Notifier>();
  auto old_task = [](AppState st, std::shared_ptr<Notifier> go) -> asio::awaitable<void> {
    co_await go->notified();
    reset_status(*st.status_tx);  // the lost-tunnel task's last write
  };
  set_tunnel_lost_status(*state.status_tx, ProtocolError::io("gone"));
  const TaskHandle old = spawn_task(rt.executor(), old_task(state, release_old));
  {
    auto slot = state.session->try_lock();
    ASSERT_TRUE(slot);
    **slot = ActiveSession{std::make_shared<Notifier>(), old};
  }

  ConnectRequest r;
  r.gateway = "10.0.0.1:1";
  auto connected = asio::co_spawn(
      rt.executor(),
      vpn_connect(state, r, SessionOptions{gateway.connector(), std::chrono::seconds(1)}),
      asio::use_future);
  asio::post(rt.executor(), [release_old] { release_old->notify_one(); });
  ASSERT_TRUE(testing::finish(std::move(connected)));
  run(rt, old.join());
  // Every write of the old task is in; the new session's status is untouched by them.
  const VpnStatus s = status_snapshot(state);
  EXPECT_EQ(s.phase, VpnPhase::connecting);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.gateway, "10.0.0.1:1");
  // The new session is the one in the slot; stop it.
  gateway.handshake_gate->notify_one();
  EXPECT_EQ(run(rt, vpn_disconnect(state)).phase, VpnPhase::disconnected);
}

}  // namespace
}  // namespace veltro::desktop
