/*
 * Holds the status writers. Each change to the shared VpnStatus goes through StatusSender::modify,
 * which runs the change under the record's exclusive lock, advances the version and wakes waiting
 * readers. Connected fills the session's addresses, suite and counters; error and lost tunnel set
 * the error phase and its text; reset clears the session fields while keeping an error visible.
 */
#include "veltro/desktop/app_state.h"

#include <fmt/format.h>

namespace veltro::desktop {

VpnStatus initial_status() {
  return VpnStatus{};
}

AppState init_app_state() {
  return AppState{std::make_shared<StatusSender>(initial_status()),
                  std::make_shared<SessionSlot>()};
}

VpnStatus status_snapshot(const AppState& state) {
  return state.status_tx->snapshot();
}

void replace_status(const StatusSender& tx, VpnStatus status) {
  tx.replace(std::move(status));
}

namespace {
template <typename F>
void modify(const StatusSender& tx, F&& change) {
  tx.modify(std::forward<F>(change));
}
}  // namespace

void set_connected_status(const StatusSender& tx, VpnProfile profile,
                          const std::string& assigned_ip, const std::string& gateway_ip,
                          const std::vector<std::string>& dns_servers, std::uint16_t mtu,
                          CryptoInfo crypto) {
  // Counters start again at zero and any earlier error text is cleared, so a new session shows no
  // stale failure.
  modify(tx, [&](VpnStatus& s) {
    s.phase = VpnPhase::connected;
    s.profile = profile;
    s.assigned_ip = assigned_ip;
    s.gateway_ip = gateway_ip;
    s.dns_servers = dns_servers;
    s.mtu = mtu;
    s.crypto = std::move(crypto);
    s.uptime_secs = 0;
    s.keepalives = 0;
    s.error.reset();
  });
}

void set_error_status(const StatusSender& tx, const ProtocolError& error) {
  modify(tx, [&](VpnStatus& s) {
    s.phase = VpnPhase::error;
    s.error = error.message();
    // The suite is dropped since no session is connected after a failed handshake.
    s.crypto.reset();
  });
}

void set_tunnel_lost_status(const StatusSender& tx, const ProtocolError& error) {
  modify(tx, [&](VpnStatus& s) {
    s.phase = VpnPhase::error;
    s.error = fmt::format("tunnel lost: {}", error.message());
  });
}

void reset_status(const StatusSender& tx) {
  modify(tx, [](VpnStatus& s) {
    // An error phase survives the reset so its text stays visible; any other phase becomes
    // disconnected. The error text and the profile are left as they are.
    if (s.phase != VpnPhase::error) s.phase = VpnPhase::disconnected;
    s.assigned_ip.reset();
    s.gateway_ip.reset();
    s.crypto.reset();
    s.uptime_secs = 0;
    s.system_tunnel_active = false;
  });
}

void replace_toggles(const StatusSender& tx, Toggles toggles) {
  Toggles previous;
  modify(tx, [&](VpnStatus& s) { previous = std::exchange(s.toggles, std::move(toggles)); });
  // The previous toggles (and their list of ranges) are released here, outside the lock.
}

void select_profile(const AppState& state, VpnProfile profile) {
  modify(*state.status_tx, [&](VpnStatus& s) {
    // Only in these two phases; in any other the selection is ignored, yet the version still
    // advances and readers still wake.
    if (s.phase == VpnPhase::disconnected || s.phase == VpnPhase::error) s.profile = profile;
  });
}

void record_keepalive(const StatusSender& tx, std::uint64_t uptime_secs, std::uint32_t generation,
                      bool left) {
  modify(tx, [&](VpnStatus& s) {
    s.uptime_secs = uptime_secs;
    // Uptime and the key generation are always recorded; the count grows only for keepalives that
    // left.
    if (left) s.keepalives += 1;
    s.rekeys = generation;
  });
}

void set_disconnected_phase(const StatusSender& tx) {
  modify(tx, [](VpnStatus& s) { s.phase = VpnPhase::disconnected; });
}

}  // namespace veltro::desktop
