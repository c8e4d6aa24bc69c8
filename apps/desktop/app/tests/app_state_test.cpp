#include "veltro/desktop/app_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "veltro/desktop/commands.h"
#include "veltro/desktop/session_task.h"

namespace veltro::desktop {
namespace {

// A record with every field set, so that a writer's untouched fields are visible.
VpnStatus busy(VpnPhase phase) {
  VpnStatus s;
  s.phase = phase;
  s.profile = VpnProfile::BASE;
  s.toggles = Toggles{false, false, SplitTunnel::exclude({"a"}), true};
  s.gateway = "10.0.0.1:51820";
  s.assigned_ip = "10.8.0.2";
  s.gateway_ip = "10.8.0.1";
  s.dns_servers = {"1.1.1.1"};
  s.mtu = 1400;
  s.crypto = CryptoInfo{"X25519", "ML-DSA-44", "AES-256-GCM", "Classical", false, "aa"};
  s.uptime_secs = 30;
  s.rekeys = 2;
  s.keepalives = 3;
  s.error = "old";
  s.system_tunnel_active = true;
  return s;
}

const CryptoInfo kNewCrypto{"ML-KEM-1024", "ML-DSA-87", "AES-256-GCM", "PQ-only", true, "bb"};

struct WriterCase {
  const char* name;
  VpnPhase from;
  std::function<void(const AppState&)> write;
  std::function<void(VpnStatus&)> expect;  // applied to the starting record
};

TEST(StatusWriters, EachSetsExactlyItsFields) {
  const WriterCase cases[] = {
      {"connected", VpnPhase::connecting,
       [](const AppState& st) {
         set_connected_status(*st.status_tx, VpnProfile::ULTRA, "10.9.0.2", "10.9.0.1",
                              {"9.9.9.9", "8.8.8.8"}, 1280, kNewCrypto);
       },
       [](VpnStatus& s) {
         s.phase = VpnPhase::connected;
         s.profile = VpnProfile::ULTRA;
         s.assigned_ip = "10.9.0.2";
         s.gateway_ip = "10.9.0.1";
         s.dns_servers = {"9.9.9.9", "8.8.8.8"};
         s.mtu = 1280;
         s.crypto = kNewCrypto;
         s.uptime_secs = 0;
         s.keepalives = 0;
         s.error.reset();
       }},
      {"error", VpnPhase::connecting,
       [](const AppState& st) { set_error_status(*st.status_tx, ProtocolError::handshake("bad")); },
       [](VpnStatus& s) {
         s.phase = VpnPhase::error;
         s.error = ProtocolError::handshake("bad").message();
         s.crypto.reset();
       }},
      {"tunnel lost keeps crypto for the reset", VpnPhase::connected,
       [](const AppState& st) {
         set_tunnel_lost_status(*st.status_tx, ProtocolError::io("refused (os error 111)"));
       },
       [](VpnStatus& s) {
         s.phase = VpnPhase::error;
         s.error = "tunnel lost: " + ProtocolError::io("refused (os error 111)").message();
       }},
      {"reset from connected", VpnPhase::connected,
       [](const AppState& st) { reset_status(*st.status_tx); },
       [](VpnStatus& s) {
         s.phase = VpnPhase::disconnected;
         s.assigned_ip.reset();
         s.gateway_ip.reset();
         s.crypto.reset();
         s.uptime_secs = 0;
         s.system_tunnel_active = false;
       }},
      {"reset leaves error alone", VpnPhase::error,
       [](const AppState& st) { reset_status(*st.status_tx); },
       [](VpnStatus& s) {
         s.assigned_ip.reset();
         s.gateway_ip.reset();
         s.crypto.reset();
         s.uptime_secs = 0;
         s.system_tunnel_active = false;
       }},
      {"toggles in any phase", VpnPhase::connected,
       [](const AppState& st) { replace_toggles(*st.status_tx, Toggles{}); },
       [](VpnStatus& s) { s.toggles = Toggles{}; }},
      {"profile while disconnected", VpnPhase::disconnected,
       [](const AppState& st) { select_profile(st, VpnProfile::STRONG); },
       [](VpnStatus& s) { s.profile = VpnProfile::STRONG; }},
      {"profile while in error", VpnPhase::error,
       [](const AppState& st) { select_profile(st, VpnProfile::STRONG); },
       [](VpnStatus& s) { s.profile = VpnProfile::STRONG; }},
      {"profile refused while connecting", VpnPhase::connecting,
       [](const AppState& st) { select_profile(st, VpnProfile::STRONG); }, [](VpnStatus&) {}},
      {"profile refused while connected", VpnPhase::connected,
       [](const AppState& st) { select_profile(st, VpnProfile::STRONG); }, [](VpnStatus&) {}},
      {"keepalive step", VpnPhase::connected,
       [](const AppState& st) { record_keepalive(*st.status_tx, 45, 1, true); },
       [](VpnStatus& s) {
         s.uptime_secs = 45;
         s.keepalives = 4;
         s.rekeys = 1;
       }},
      {"keepalive step whose keepalive did not leave", VpnPhase::connected,
       [](const AppState& st) { record_keepalive(*st.status_tx, 45, 1, false); },
       [](VpnStatus& s) {
         s.uptime_secs = 45;
         s.rekeys = 1;
       }},
      {"disconnected phase keeps the error", VpnPhase::error,
       [](const AppState& st) { set_disconnected_phase(*st.status_tx); },
       [](VpnStatus& s) { s.phase = VpnPhase::disconnected; }},
      {"replace", VpnPhase::connected,
       [](const AppState& st) { replace_status(*st.status_tx, VpnStatus{}); },
       [](VpnStatus& s) { s = VpnStatus{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppState state = init_app_state();
    state.status_tx->replace(busy(c.from));
    const std::uint64_t version = state.status_tx->version();
    c.write(state);
    VpnStatus expected = busy(c.from);
    c.expect(expected);
    EXPECT_EQ(status_snapshot(state), expected);
    EXPECT_EQ(state.status_tx->version(), version + 1);  // one write, one change, always
  }
}

TEST(AppStateInit, InitialRecordAndEmptySlot) {
  const AppState state = init_app_state();
  EXPECT_EQ(status_snapshot(state), VpnStatus{});
  EXPECT_EQ(status_to_json(status_snapshot(state)), status_to_json(initial_status()));
  auto slot = state.session->try_lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE((*slot)->has_value());
  // Copies share the channel and the slot.
  const AppState copy = state;
  replace_toggles(*copy.status_tx, Toggles{false, true, SplitTunnel::full(), true});
  EXPECT_FALSE(status_snapshot(state).toggles.kill_switch);
  EXPECT_FALSE(copy.session->try_lock());
}

TEST(KemSuiteLabel, ProfilesAndModes) {
  struct Case {
    VpnProfile profile;
    TunnelMode mode;
    const char* label;
  };
  const Case cases[] = {
      {VpnProfile::BASE, TunnelMode::classical, "X25519"},
      {VpnProfile::STRONG, TunnelMode::classical, "X25519"},
      {VpnProfile::ULTRA, TunnelMode::classical, "X25519"},
      {VpnProfile::BASE, TunnelMode::pq, "ML-KEM-512"},
      {VpnProfile::STRONG, TunnelMode::pq, "ML-KEM-768"},
      {VpnProfile::ULTRA, TunnelMode::pq, "ML-KEM-1024"},
      {VpnProfile::BASE, TunnelMode::hybrid, "ML-KEM-512 + X25519 (hybrid)"},
      {VpnProfile::ULTRA, TunnelMode::hybrid, "ML-KEM-1024 + X25519 (hybrid)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kem_suite_label(c.profile, c.mode), c.label);
}

TEST(CryptoInfoOfASession, FollowsProfileAndRequestedMode) {
  const Bytes identity{0x0A, 0xBC, 0x00};
  EXPECT_EQ(make_crypto_info(VpnProfile::BASE, TunnelMode::classical, identity),
            (CryptoInfo{"X25519", "ML-DSA-44", "AES-256-GCM", "Classical", false, "0abc00"}));
  EXPECT_EQ(make_crypto_info(VpnProfile::STRONG, TunnelMode::pq, identity),
            (CryptoInfo{"ML-KEM-768", "ML-DSA-65", "AES-256-GCM", "PQ-only", true, "0abc00"}));
  EXPECT_EQ(make_crypto_info(VpnProfile::ULTRA, TunnelMode::hybrid, identity),
            (CryptoInfo{"ML-KEM-1024 + X25519 (hybrid)", "ML-DSA-87", "AES-256-GCM", "Hybrid", true,
                        "0abc00"}));
}

}  // namespace
}  // namespace veltro::desktop
