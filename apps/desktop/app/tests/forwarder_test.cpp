#include "veltro/desktop/forwarder.h"

#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "recording_sink.h"
#include "test_support.h"
#include "veltro/desktop/commands.h"
#include "veltro/desktop/controller.h"

namespace veltro::desktop {
namespace {

using testing::RecordingSink;
using Events = std::vector<RecordingSink::Emitted>;

class ForwarderTest : public ::testing::Test {
 protected:
  // Starts the forwarder the way the setup hook does, but keeps a future of its end.
  void start() {
    // The subscription is taken as an argument, so it exists before the coroutine starts;
    // use_future gives a future that becomes ready when the forwarder returns, which is how the
    // tests observe its end.
    ended_ = asio::co_spawn(rt_.executor(), status_forwarder(sink_, state_.status_tx->subscribe()),
                            asio::use_future);
  }
  bool wait_events(std::size_t n) {
    // Returns false once the hang limit passes without n events, and callers turn that into a
    // failed assertion.
    return sink_->wait_until([n](const Events& e) { return e.size() >= n; }, testing::kHangLimit);
  }
  // Waits until the last event carries the current record.
  bool wait_current() {
    // The expected payload is taken from the state at the moment of the call, so this is only
    // meaningful after the last write.
    const std::string now = status_to_json(status_snapshot(state_));
    return sink_->wait_until([&](const Events& e) { return !e.empty() && e.back().payload == now; },
                             testing::kHangLimit);
  }

  Runtime rt_{2};
  AppState state_ = init_app_state();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::future<void> ended_;
};

// Exactly one event follows a single toggle change, and it equals a fresh snapshot of the state.
TEST_F(ForwarderTest, FirstEventIsTheInitialRecordThenOnePerObservedChange) {
  start();
  ASSERT_TRUE(wait_events(1));
  vpn_set_toggles(state_, Toggles{false, false, SplitTunnel::full(), true});
  ASSERT_TRUE(wait_events(2));
  const Events e = sink_->events();
  ASSERT_EQ(e.size(), 2U);  // nothing else was written
  EXPECT_EQ(e[0].event, "vpn://status");
  EXPECT_EQ(e[0].payload, status_to_json(initial_status()));
  EXPECT_EQ(e[1].payload, status_to_json(status_snapshot(state_)));
}

TEST_F(ForwarderTest, RefusedProfileChangeStillProducesAnEvent) {
  VpnStatus connected = initial_status();
  connected.phase = VpnPhase::connected;
  // Written before start, so the first event already carries the connected phase that makes the
  // profile change refused.
  replace_status(*state_.status_tx, connected);
  start();
  ASSERT_TRUE(wait_events(1));
  // Refused: the answer keeps ULTRA, yet the command's write still reaches the channel and
  // produces a second, identical event.
  const VpnStatus answer = vpn_select_profile(state_, VpnProfile::STRONG);
  EXPECT_EQ(answer.profile, VpnProfile::ULTRA);
  ASSERT_TRUE(wait_events(2));
  const Events e = sink_->events();
  EXPECT_EQ(e[1].payload, e[0].payload);  // same record, sent again
}

// The ten writes may be coalesced, so only bounds are checked: at least the initial event plus
// one, at most the initial event plus one per write.
TEST_F(ForwarderTest, QuickWritesMayMergeAndTheLastEventIsTheLatestRecord) {
  start();
  ASSERT_TRUE(wait_events(1));
  for (int i = 1; i <= 10; ++i) {
    // Each write sets keepalives to its own index, so the value 10 identifies the latest record in
    // the last event.
    state_.status_tx->modify([i](VpnStatus& s) { s.keepalives = static_cast<std::uint64_t>(i); });
  }
  ASSERT_TRUE(wait_current());
  const Events e = sink_->events();
  EXPECT_GE(e.size(), 2U);
  EXPECT_LE(e.size(), 11U);
  EXPECT_NE(e.back().payload.find("\"keepalives\":10"), std::string::npos);
}

TEST_F(ForwarderTest, FailedFirstEmissionIsIgnored) {
  // The sink fails from its first call (index 0) on.
  sink_->fail_from(0);
  start();
  ASSERT_TRUE(sink_->wait_for_calls(1, testing::kHangLimit));
  // Still running: the next emission is tried (and fails too, which ends the task).
  replace_toggles(*state_.status_tx, Toggles{});
  // The future is handed over to finish, so the task must have ended after its second failed call.
  testing::finish(std::move(ended_));
  EXPECT_EQ(sink_->calls(), 2U);
}

TEST_F(ForwarderTest, FailedLaterEmissionEndsTheTaskAndReleasesTheReader) {
  start();
  ASSERT_TRUE(wait_events(1));
  sink_->fail_from(1);
  // The forwarder's subscription is the only receiver on the channel.
  EXPECT_EQ(state_.status_tx->receiver_count(), 1U);
  replace_toggles(*state_.status_tx, Toggles{});
  testing::finish(std::move(ended_));
  // Ending the task released its subscription, leaving no receivers.
  EXPECT_EQ(state_.status_tx->receiver_count(), 0U);
  // Writes go on being stored with nobody listening.
  replace_toggles(*state_.status_tx, Toggles{false, false, SplitTunnel::full(), false});
  EXPECT_FALSE(status_snapshot(state_).toggles.kill_switch);
  EXPECT_EQ(sink_->calls(), 2U);
}

// No fixture here, so the state can be destroyed inside the block while the runtime and sink live
// on.
TEST(Forwarder, EndsWhenTheSendingSideIsGone) {
  Runtime rt(2);
  auto sink = std::make_shared<RecordingSink>();
  std::future<void> ended;
  {
    AppState state = init_app_state();
    ended = asio::co_spawn(rt.executor(), status_forwarder(sink, state.status_tx->subscribe()),
                           asio::use_future);
    // The initial event is awaited before the state goes away, so exactly one event is expected
    // afterwards.
    ASSERT_TRUE(sink->wait_until([](const Events& e) { return !e.empty(); }, testing::kHangLimit));
  }
  testing::finish(std::move(ended));
  EXPECT_EQ(sink->events().size(), 1U);
}

TEST_F(ForwarderTest, HandshakeFailureShowsConnectingThenError) {
  testing::FakeGateway gateway;
  // The gate holds the fake handshake until notified, so the connect command returns while the
  // phase is still connecting.
  gateway.handshake_gate = std::make_shared<Notifier>();
  gateway.connect_error = ProtocolError::handshake("bad signature");
  start();
  ASSERT_TRUE(wait_events(1));
  ConnectRequest r;
  r.gateway = "10.0.0.1:51820";
  // The command itself succeeds; the handshake error arrives later, after the gate is released.
  ASSERT_TRUE(testing::run(rt_, vpn_connect(state_, r, SessionOptions{gateway.connector()})));
  gateway.handshake_gate->notify_one();
  testing::wait_status(rt_, state_, testing::phase_is(VpnPhase::error));
  ASSERT_TRUE(wait_current());
  Events e = sink_->events();
  e.erase(e.begin());  // the initial record
  ASSERT_FALSE(e.empty());
  // In order: connecting records (if the forwarder saw them apart), then the error record.
  std::size_t i = 0;
  while (i < e.size() && e[i].payload.find("\"phase\":\"connecting\"") != std::string::npos) ++i;
  // Exactly one record may follow the leading connecting records, for example [connecting, error]
  // gives i = 1 and size 2.
  ASSERT_EQ(i + 1, e.size());
  EXPECT_NE(e.back().payload.find("\"phase\":\"error\""), std::string::npos);
  // The handshake error's message text must appear inside the error record.
  EXPECT_NE(e.back().payload.find(ProtocolError::handshake("bad signature").message()),
            std::string::npos);
}

}  // namespace
}  // namespace veltro::desktop
