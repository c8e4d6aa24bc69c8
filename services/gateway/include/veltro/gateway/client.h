// The connected side of one session with one gateway: connect_gateway opens a UDP socket to the
// gateway, runs the handshake, sets up packet protection and reads the session configuration;
// send_keepalive seals and sends one keepalive. Nothing is received after the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "veltro/base/bytes.h"
#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/gateway/async_mutex.h"
#include "veltro/tunnel/datagram.h"
#include "veltro/tunnel/handshake.h"
#include "veltro/tunnel/packet.h"
#include "veltro/tunnel/session_config.h"

namespace veltro::gateway {

// Packets sealed under one sending key before the send chain ratchets.
inline constexpr std::uint64_t REKEY_AFTER_PACKETS = 1'048'576;

// What became of the keepalive of one send_keepalive call.
enum class KeepaliveResult : std::uint8_t {
  left,     // sent, by the first send or by the one made again at once
  refused,  // the system refused both sends: the keepalive did not leave
};

class GatewayClient {
 public:
  GatewayClient(GatewayClient&&) noexcept = default;
  GatewayClient& operator=(GatewayClient&&) noexcept = default;
  ~GatewayClient();

  const tunnel::SessionConfig& config() const { return config_; }
  const Bytes& gateway_identity() const { return gateway_identity_; }
  VpnProfile profile() const { return profile_; }
  asio::ip::udp::endpoint local_endpoint() const;

 private:
  struct Protected {
    AsyncMutex mutex;
    tunnel::PacketProtector protector;
  };

  GatewayClient(std::shared_ptr<asio::ip::udp::socket> socket, tunnel::PacketProtector protector,
                tunnel::SessionConfig config, Bytes gateway_identity, VpnProfile profile);

  friend asio::awaitable<ProtoResult<GatewayClient>> connect_gateway(
      asio::ip::udp::endpoint, const tunnel::ClientIdentity&, VpnProfile, TunnelMode,
      std::optional<Bytes>, std::uint64_t, std::chrono::steady_clock::duration);
  friend asio::awaitable<ProtoResult<KeepaliveResult>> send_keepalive(GatewayClient&);
  friend asio::awaitable<std::uint32_t> send_generation(GatewayClient&);

  std::unique_ptr<Protected> protector_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  tunnel::SessionConfig config_;
  Bytes gateway_identity_;
  VpnProfile profile_ = VpnProfile::ULTRA;
  bool keepalive_refused_ = false;  // the last call's keepalive did not leave
};

// The socket steps of connect_gateway, apart so that the gap between them can be tested.
// Opens a UDP socket bound to the unspecified address of the gateway's family, port 0 (the system
// picks a free port). Io with the system's text on failure.
ProtoResult<std::shared_ptr<asio::ip::udp::socket>> open_client_socket(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& gateway);
// Connects the socket to the gateway, so that it sends only there and the system delivers only
// the gateway's datagrams from now on, and then throws away, without waiting, whatever anyone
// sent to the port before that. Io with the system's text on failure.
ProtoResult<void> connect_client_socket(asio::ip::udp::socket& socket,
                                        const asio::ip::udp::endpoint& gateway);

// Runs on the calling coroutine's executor. Each of the two waits lasts at most `recv_timeout`,
// counted from just before its request is sent; sends have no deadline. Until a reply
// authenticates, what fails to, and any refusal the system reports on a receive or on the send
// of the request, is passed over until the deadline, which then fails with the first such failure
// (see ReplyWait); a request refused with what an ICMP error reported goes again at once, other
// send errors fail at once, and a fault after the reply authenticated fails at once. Everything
// made on the way (socket, handshake state, keys, protector) is released on every failure.
asio::awaitable<ProtoResult<GatewayClient>> connect_gateway(
    asio::ip::udp::endpoint gateway, const tunnel::ClientIdentity& identity, VpnProfile profile,
    TunnelMode mode, std::optional<Bytes> pin, std::uint64_t rekey_after = REKEY_AFTER_PACKETS,
    std::chrono::steady_clock::duration recv_timeout = tunnel::DATAGRAM_RECV_TIMEOUT);

// Seals one keepalive (30 bytes, empty payload) and sends it behind type 0x11. A send the system
// refuses is made again at once; the result says whether the keepalive left by either. When
// neither left and the keepalive of the call before did not leave either, the call fails with the
// first refusal's Io text. Calls on one client must not overlap.
asio::awaitable<ProtoResult<KeepaliveResult>> send_keepalive(GatewayClient& client);

// How often the client-to-gateway key has ratcheted in this session.
asio::awaitable<std::uint32_t> send_generation(GatewayClient& client);

}  // namespace veltro::gateway
