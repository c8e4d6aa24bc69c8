#include "veltro/gateway/client.h"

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

asio::awaitable<ProtoResult<GatewayClient>> connect_gateway(
    udp::endpoint gateway, const tunnel::ClientIdentity& identity, VpnProfile profile,
    TunnelMode mode, std::optional<Bytes> pin, std::uint64_t rekey_after,
    std::chrono::steady_clock::duration recv_timeout) {
  // The unspecified address of the gateway's family, port 0: the system picks a free port.
  const udp::endpoint local =
      gateway.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket->open(local.protocol(), ec);
  if (!ec) socket->bind(local, ec);
  if (ec) co_return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  // From here on the socket sends only to the gateway and receives only its datagrams.
  socket->connect(gateway, ec);
  if (ec) co_return std::unexpected(ProtocolError::io(socket_error_text(ec)));

  auto start = tunnel::handshake_start(identity, profile, mode, std::move(pin));
  if (!start) co_return std::unexpected(std::move(start.error()));

  if (auto sent =
          co_await send_datagram(*socket, tunnel::DATAGRAM_CLIENT_HELLO, start->client_hello);
      !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  auto reply = co_await recv_datagram(*socket, tunnel::DATAGRAM_SERVER_HELLO, recv_timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  auto finish = tunnel::handshake_finish(std::move(start->state), *reply);
  if (!finish) co_return std::unexpected(std::move(finish.error()));

  if (auto sent =
          co_await send_datagram(*socket, tunnel::DATAGRAM_CLIENT_AUTH, finish->client_auth);
      !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  tunnel::PacketProtector protector =
      tunnel::create_protector(finish->keys, tunnel::ProtectorRole::Client, rekey_after);

  auto first = co_await recv_datagram(*socket, tunnel::DATAGRAM_GATEWAY_PACKET, recv_timeout);
  if (!first) co_return std::unexpected(std::move(first.error()));

  auto opened = tunnel::open_packet(protector, *first);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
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

asio::awaitable<ProtoResult<void>> send_keepalive(GatewayClient& client) {
  ProtoResult<Bytes> sealed;
  {
    auto guard = co_await client.protector_->mutex.lock();
    sealed = tunnel::seal_packet(client.protector_->protector, tunnel::PacketKind::Keepalive, {});
  }  // released before the send: the lock is never held across a wait
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return co_await send_datagram(*client.socket_, tunnel::DATAGRAM_CLIENT_PACKET, *sealed);
}

asio::awaitable<std::uint32_t> send_generation(GatewayClient& client) {
  auto guard = co_await client.protector_->mutex.lock();
  co_return client.protector_->protector.send_generation();
}

}  // namespace veltro::gateway
