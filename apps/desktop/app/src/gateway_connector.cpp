// The session task's connector over the real gateway client.
#include "veltro/desktop/session_task.h"
#include "veltro/gateway/client.h"

namespace veltro::desktop {
namespace {

class ClientSession final : public GatewaySession {
 public:
  explicit ClientSession(gateway::GatewayClient client) : client_(std::move(client)) {}

  const tunnel::SessionConfig& config() const override { return client_.config(); }
  const Bytes& gateway_identity() const override { return client_.gateway_identity(); }
  VpnProfile profile() const override { return client_.profile(); }
  asio::awaitable<ProtoResult<KeepaliveResult>> send_keepalive() override {
    co_return co_await gateway::send_keepalive(client_);
  }
  asio::awaitable<std::uint32_t> send_generation() override {
    co_return co_await gateway::send_generation(client_);
  }

 private:
  gateway::GatewayClient client_;
};

// Everything by value (the identity is borrowed from the session task, which outlives the call).
asio::awaitable<ProtoResult<std::unique_ptr<GatewaySession>>> connect(
    asio::ip::udp::endpoint gateway, const tunnel::ClientIdentity& identity, VpnProfile profile,
    TunnelMode mode, std::optional<Bytes> pin, std::uint64_t rekey_after,
    SteadyClock::duration recv_timeout) {
  auto client = co_await gateway::connect_gateway(gateway, identity, profile, mode, std::move(pin),
                                                  rekey_after, recv_timeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return std::unique_ptr<GatewaySession>(std::make_unique<ClientSession>(std::move(*client)));
}

}  // namespace

GatewayConnector gateway_client_connector(SteadyClock::duration recv_timeout) {
  // Not a coroutine itself: the closure only has to live until the coroutine has been made.
  return [recv_timeout](asio::ip::udp::endpoint gateway, const tunnel::ClientIdentity& identity,
                        VpnProfile profile, TunnelMode mode, std::optional<Bytes> pin,
                        std::uint64_t rekey_after) {
    return connect(gateway, identity, profile, mode, std::move(pin), rekey_after, recv_timeout);
  };
}

}  // namespace veltro::desktop
