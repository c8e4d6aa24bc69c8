#include "veltro/gateway/client.h"

#include <array>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/this_coro.hpp>

#include "veltro/gateway/datagram_io.h"

namespace veltro::gateway {

using asio::ip::udp;

GatewayClient::GatewayClient(std::shared_ptr<udp::socket> socket, tunnel::PacketProtector protector,
                             tunnel::SessionConfig config, Bytes gateway_identity,
                             VpnProfile profile)
    : protector_(new Protected{{}, std::move(protector)}),
      socket_(std::move(socket)),
      config_(std::move(config)),
      gateway_identity_(std::move(gateway_identity)),
      profile_(profile) {}

GatewayClient::~GatewayClient() = default;

udp::endpoint GatewayClient::local_endpoint() const {
  asio::error_code ec;
  return socket_ ? socket_->local_endpoint(ec) : udp::endpoint{};
}

ProtoResult<std::shared_ptr<udp::socket>> open_client_socket(const asio::any_io_executor& executor,
                                                             const udp::endpoint& gateway) {
  // The unspecified address of the gateway's family, port 0: the system picks a free port.
  const udp::endpoint local =
      gateway.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  auto socket = std::make_shared<udp::socket>(executor);
  asio::error_code ec;
  socket->open(local.protocol(), ec);
  if (!ec) socket->bind(local, ec);
  if (ec) return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  return socket;
}

ProtoResult<void> connect_client_socket(udp::socket& socket, const udp::endpoint& gateway) {
  asio::error_code ec;
  socket.connect(gateway, ec);
  if (ec) return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  // connect() filters only what arrives from now on: a datagram that reached the bound port
  // before it stays queued, and the first receive would take it for the gateway's reply. Read the
  // queue empty without waiting. Strangers can add nothing to it any more, and it is bounded by
  // the receive buffer, so this ends.
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  std::array<std::uint8_t, 1> sink{};  // a datagram is taken off whole, however little of it fits
  for (;;) {
    socket.receive(asio::buffer(sink), 0, ec);
    // Windows reports a datagram cut short as an error; the datagram is gone all the same.
    if (!ec || ec == asio::error::message_size) continue;
    // would_block: the queue is empty. Any other error stays for the next receive to report.
    break;
  }
  socket.non_blocking(false, ec);
  if (ec) return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  return {};
}

asio::awaitable<ProtoResult<GatewayClient>> connect_gateway(
    udp::endpoint gateway, const tunnel::ClientIdentity& identity, VpnProfile profile,
    TunnelMode mode, std::optional<Bytes> pin, std::uint64_t rekey_after,
    std::chrono::steady_clock::duration recv_timeout) {
  auto made = open_client_socket(co_await asio::this_coro::executor, gateway);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<udp::socket> socket = std::move(*made);
  // From here on the socket sends only to the gateway and receives only its datagrams.
  if (auto connected = connect_client_socket(*socket, gateway); !connected) {
    co_return std::unexpected(std::move(connected.error()));
  }

  auto start = tunnel::handshake_start(identity, profile, mode, std::move(pin));
  if (!start) co_return std::unexpected(std::move(start.error()));

  // Both waits look at datagrams through the same buffer, timer and strand.
  DatagramReceiver receiver(*socket);

  // The gateway's reply: anything that does not verify is looked past until the deadline.
  std::optional<tunnel::HandshakeFinish> finish;
  ReplyWait hello_wait(receiver, tunnel::DATAGRAM_SERVER_HELLO, recv_timeout);
  auto hello_sent =
      co_await hello_wait.send_request(tunnel::DATAGRAM_CLIENT_HELLO, start->client_hello);
  if (!hello_sent) co_return std::unexpected(std::move(hello_sent.error()));
  while (!finish) {
    auto reply = co_await hello_wait.next();
    if (!reply) co_return std::unexpected(hello_wait.failure());
    // On a copy of the client state: handshake_finish consumes what it is given, and a refused
    // reply must leave the state whole for the genuine one that may follow.
    auto finished = tunnel::handshake_finish(tunnel::ClientHandshake(start->state), *reply);
    if (finished) {
      finish.emplace(std::move(*finished));
    } else {
      hello_wait.discard(std::move(finished.error()));
    }
  }

  // The first sealed packet. A packet that does not open is looked past (open_packet leaves the
  // protector as it was); one that opens is the gateway's, and from then on a fault fails at once.
  ReplyWait packet_wait(receiver, tunnel::DATAGRAM_GATEWAY_PACKET, recv_timeout);
  auto auth_sent =
      co_await packet_wait.send_request(tunnel::DATAGRAM_CLIENT_AUTH, finish->client_auth);
  if (!auth_sent) co_return std::unexpected(std::move(auth_sent.error()));

  tunnel::PacketProtector protector =
      tunnel::create_protector(finish->keys, tunnel::ProtectorRole::Client, rekey_after);

  std::optional<tunnel::OpenedPacket> opened;
  while (!opened) {
    auto first = co_await packet_wait.next();
    if (!first) co_return std::unexpected(packet_wait.failure());
    auto open = tunnel::open_packet(protector, *first);
    if (open) {
      opened.emplace(std::move(*open));
    } else {
      packet_wait.discard(std::move(open.error()));
    }
  }
  if (opened->kind != tunnel::PacketKind::Control) {
    co_return std::unexpected(
        ProtocolError::handshake("expected session config (Control) packet after handshake"));
  }

  auto config = tunnel::decode_session_config(opened->payload);
  if (!config) co_return std::unexpected(ProtocolError::serialization(std::move(config.error())));

  // The session keys are dropped (and wiped) with `finish` when this returns.
  co_return GatewayClient(std::move(socket), std::move(protector), std::move(*config),
                          std::move(finish->keys.gateway_identity), finish->keys.profile);
}

asio::awaitable<ProtoResult<KeepaliveResult>> send_keepalive(GatewayClient& client) {
  ProtoResult<Bytes> sealed;
  {
    auto guard = co_await client.protector_->mutex.lock();
    sealed = tunnel::seal_packet(client.protector_->protector, tunnel::PacketKind::Keepalive, {});
  }  // released before the send: the lock is never held across a wait
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const Bytes datagram = tunnel::frame_datagram(tunnel::DATAGRAM_CLIENT_PACKET, *sealed);
  const asio::error_code refused = co_await send_framed(*client.socket_, datagram);
  bool left = !refused;
  if (!left) {
    // A refused send mostly reports an ICMP error that arrived since the last one (port
    // unreachable, say), which anyone can forge and which a gateway restarting or a route flapping
    // also causes. The refusal has taken the pending error off the socket, so the keepalive goes
    // again at once.
    const asio::error_code again = co_await send_framed(*client.socket_, datagram);
    left = !again;
  }
  if (left) {
    client.keepalive_refused_ = false;
    co_return KeepaliveResult::left;
  }
  // Neither left: lost, as any datagram may be. Only when the call before lost its keepalive too
  // does the session end: a gateway that is really out of reach is then reported one interval
  // later.
  if (std::exchange(client.keepalive_refused_, true)) {
    co_return std::unexpected(ProtocolError::io(socket_error_text(refused)));
  }
  co_return KeepaliveResult::refused;
}

asio::awaitable<std::uint32_t> send_generation(GatewayClient& client) {
  auto guard = co_await client.protector_->mutex.lock();
  co_return client.protector_->protector.send_generation();
}

}  // namespace veltro::gateway
