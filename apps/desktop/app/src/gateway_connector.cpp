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
  asio::awaitable<ProtoResult<void>> send_keepalive() override {
    co_return co_await gateway::send_keepalive(client_);
  }
  asio::awaitable<std::uint32_t> send_generation() override {
    co_return co_await gateway::send_generation(client_);
  }

 private:
  gateway::GatewayClient client_;
};

}  // namespace

GatewayConnector gateway_client_connector() {
  return [](asio::ip::udp::endpoint gateway, const tunnel::ClientIdentity& identity,
            VpnProfile profile, TunnelMode mode, std::optional<Bytes> pin,
            std::uint64_t rekey_after)
             -> asio::awaitable<ProtoResult<std::unique_ptr<GatewaySession>>> {
    auto client = co_await gateway::connect_gateway(gateway, identity, profile, mode,
                                                    std::move(pin), rekey_after);
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return std::unique_ptr<GatewaySession>(std::make_unique<ClientSession>(std::move(*client)));
  };
}

}  // namespace veltro::desktop
