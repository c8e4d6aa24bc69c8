// The application state: the sending side of the status channel and the session slot, both
// shared handles that live for the program's life, and every operation that writes the status.
//
// Lock order: the session slot before the status record's lock; nothing takes the session slot
// while it holds the record's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/desktop/async_sync.h"
#include "veltro/desktop/model.h"
#include "veltro/desktop/status_channel.h"

namespace veltro::desktop {

// The content of the session slot while a session has been started: the stop request for the
// session task (the task holds the other handle) and the task's handle.
struct ActiveSession {
  std::shared_ptr<Notifier> shutdown;
  TaskHandle task;
};

using SessionSlot = AsyncMutex<std::optional<ActiveSession>>;

// Copies share the same channel and the same slot.
struct AppState {
  std::shared_ptr<StatusSender> status_tx;
  std::shared_ptr<SessionSlot> session;
};

// The initial record: disconnected, ULTRA, default toggles, everything else empty.
VpnStatus initial_status();

// A new state holding the initial record and an empty session slot.
AppState init_app_state();

// A complete copy of the current record.
VpnStatus status_snapshot(const AppState& state);

// ---- Status writers. None reports anything and none fails. ----------------------------------

void replace_status(const StatusSender& tx, VpnStatus status);

// Phase connected with the session's fields; uptime and keepalives back to 0, no error.
void set_connected_status(const StatusSender& tx, VpnProfile profile,
                          const std::string& assigned_ip, const std::string& gateway_ip,
                          const std::vector<std::string>& dns_servers, std::uint16_t mtu,
                          CryptoInfo crypto);

// Phase error with the error's display text; the crypto descriptor goes.
void set_error_status(const StatusSender& tx, const ProtocolError& error);

// Phase error with "tunnel lost: " and the error's display text.
void set_tunnel_lost_status(const StatusSender& tx, const ProtocolError& error);

// Phase disconnected unless it is error; addresses, crypto, uptime and the system-tunnel flag
// cleared.
void reset_status(const StatusSender& tx);

// The toggles, whole, in every phase.
void replace_toggles(const StatusSender& tx, Toggles toggles);

// The profile, only while disconnected or in error. The write (and its wake-up) happens in every
// phase.
void select_profile(const AppState& state, VpnProfile profile);

// The keepalive step of a session: uptime, the sending key's generation and, when the keepalive
// left, one more keepalive.
void record_keepalive(const StatusSender& tx, std::uint64_t uptime_secs, std::uint32_t generation,
                      bool left);

// Phase disconnected, nothing else (the disconnect command's branch without a session).
void set_disconnected_phase(const StatusSender& tx);

// "X25519" (classical), "ML-KEM-n" (pq) or "ML-KEM-n + X25519 (hybrid)"; shared with the tools.
using ::veltro::kem_suite_label;

}  // namespace veltro::desktop
