// The gateway session task: one VPN session with one gateway, from the handshake to its end. It
// reports only through the status writers of the application state and writes no log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "veltro/base/bytes.h"
#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/desktop/app_state.h"
#include "veltro/gateway/client.h"
#include "veltro/tunnel/datagram.h"
#include "veltro/tunnel/handshake.h"
#include "veltro/tunnel/session_config.h"

namespace veltro::desktop {

// Packets sealed under one sending key before the send chain ratchets (2^20); the gateway client
// defines it, the task hands it over.
using gateway::REKEY_AFTER_PACKETS;
// Whether a keepalive left; only those that left are counted.
using gateway::KeepaliveResult;
// Period of the keepalive schedule; the first tick is due at once.
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{15};
// A tick taken later than this after it was due moves the schedule: the next tick is then due
// one whole interval after the late one.
inline constexpr std::chrono::milliseconds KEEPALIVE_SLIDE_TOLERANCE{5};

// A connected session as the task drives it (the gateway client, or a stand-in in tests).
class GatewaySession {
 public:
  virtual ~GatewaySession() = default;
  virtual const tunnel::SessionConfig& config() const = 0;
  virtual const Bytes& gateway_identity() const = 0;
  virtual VpnProfile profile() const = 0;
  // Seals and sends one keepalive, and says whether it left. Fails when the session is lost.
  virtual asio::awaitable<ProtoResult<KeepaliveResult>> send_keepalive() = 0;
  // The generation of the sending key: how often it has ratcheted in this session.
  virtual asio::awaitable<std::uint32_t> send_generation() = 0;
};

// Connects to the gateway, runs the handshake and reads the session configuration. The identity
// is borrowed for the duration of the call.
using GatewayConnector =
    std::function<asio::awaitable<ProtoResult<std::unique_ptr<GatewaySession>>>(
        asio::ip::udp::endpoint gateway, const tunnel::ClientIdentity& identity, VpnProfile profile,
        TunnelMode mode, std::optional<Bytes> pin, std::uint64_t rekey_after)>;

// The gateway client over UDP. Each wait for a gateway datagram lasts at most `recv_timeout`
// (5 seconds in the program; tests shorten it).
GatewayConnector gateway_client_connector(
    SteadyClock::duration recv_timeout = tunnel::DATAGRAM_RECV_TIMEOUT);

struct SessionOptions {
  GatewayConnector connector;  // empty: gateway_client_connector()
  SteadyClock::duration keepalive_interval = KEEPALIVE_INTERVAL;
};

// The suite descriptor of a connected session.
CryptoInfo make_crypto_info(VpnProfile session_profile, TunnelMode mode,
                            const Bytes& gateway_identity);

// The error text of a session that ended by an exception that is not a std::exception: there is
// no text to show, yet the session must still reach a final status.
inline constexpr std::string_view kSessionTaskFailure = "session task failed unexpectedly";

// Runs one session. Ways out and their status writes:
//   the handshake fails             -> set_error_status
//   a keepalive call fails          -> set_tunnel_lost_status, reset_status
//   the shutdown notifier fires     -> reset_status
//   an exception escapes a step     -> as the handshake's failure before the connected status, as a
//                                      lost tunnel after it; Io with the exception's what(), or
//                                      with kSessionTaskFailure when it is no std::exception
// The notifier is looked at only in the keepalive loop, so a stop request made during the
// handshake takes effect after it.
asio::awaitable<void> gateway_session_task(AppState state, std::shared_ptr<Notifier> shutdown,
                                           asio::ip::udp::endpoint gateway, VpnProfile profile,
                                           TunnelMode mode, std::optional<Bytes> pin,
                                           SessionOptions options = {});

}  // namespace veltro::desktop
