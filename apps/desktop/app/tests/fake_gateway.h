// A stand-in for the gateway client: connects at once or when released, fails where it is told to,
// and counts what the session task does with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "veltro/desktop/session_task.h"

namespace veltro::desktop::testing {

// How a stand-in step throws: a std::exception, or a value of another type.
enum class Throw { nothing, standard, other };

inline void throw_as(Throw how) {
  if (how == Throw::standard) throw std::runtime_error("stand-in threw");
  if (how == Throw::other) throw 42;
}

struct FakeGateway {
  // Handshake: fails with this error when set.
  std::optional<ProtocolError> connect_error;
  // Handshake: throws instead of answering.
  Throw handshake_throws = Throw::nothing;
  // The keepalive with this number (1-based) throws `keepalive_throws`.
  std::optional<std::uint64_t> throw_at_keepalive;
  Throw keepalive_throws = Throw::nothing;
  // When set, the handshake lasts until this notifier fires.
  std::shared_ptr<Notifier> handshake_gate;
  // The keepalive call with this number (1-based) fails with an Io error.
  std::optional<std::uint64_t> fail_keepalive;
  // The keepalive calls (1-based) whose keepalive does not leave; the calls themselves succeed.
  std::vector<std::uint64_t> refused_keepalives;
  // The sending key ratchets after this many keepalives.
  std::uint64_t keepalives_per_generation = 1'000'000;

  tunnel::SessionConfig config{"10.8.0.2",      "10.8.0.1", 24, 1380, {"1.1.1.1", "9.9.9.9"},
                               {"corp.example"}};
  Bytes identity{0x00, 0xAB, 0xFF};

  std::atomic<int> connects{0};
  std::atomic<int> handshakes_done{0};
  std::atomic<std::uint64_t> keepalives{0};  // that left
  std::atomic<int> sessions_released{0};

  GatewayConnector connector();
};

class FakeSession final : public GatewaySession {
 public:
  // The gateway outlives every session in the tests.
  FakeSession(FakeGateway* gw, VpnProfile profile) : gw_(gw), profile_(profile) {}
  ~FakeSession() override { gw_->sessions_released.fetch_add(1); }

  const tunnel::SessionConfig& config() const override { return gw_->config; }
  const Bytes& gateway_identity() const override { return gw_->identity; }
  VpnProfile profile() const override { return profile_; }
  asio::awaitable<ProtoResult<KeepaliveResult>> send_keepalive() override {
    const std::uint64_t n = sealed_ + 1;
    if (gw_->throw_at_keepalive && n == *gw_->throw_at_keepalive) throw_as(gw_->keepalive_throws);
    if (gw_->fail_keepalive && n == *gw_->fail_keepalive) {
      co_return std::unexpected(ProtocolError::io("Connection refused (os error 111)"));
    }
    sealed_ = n;
    if (std::ranges::find(gw_->refused_keepalives, n) != gw_->refused_keepalives.end()) {
      co_return KeepaliveResult::refused;
    }
    gw_->keepalives.fetch_add(1);
    co_return KeepaliveResult::left;
  }
  asio::awaitable<std::uint32_t> send_generation() override {
    co_return static_cast<std::uint32_t>(sealed_ / gw_->keepalives_per_generation);
  }

 private:
  FakeGateway* gw_;
  VpnProfile profile_;
  std::uint64_t sealed_ = 0;  // keepalives sealed, whether they left or not
};

inline GatewayConnector FakeGateway::connector() {
  FakeGateway* self = this;
  return [self](asio::ip::udp::endpoint, const tunnel::ClientIdentity&, VpnProfile profile,
                TunnelMode, std::optional<Bytes>,
                std::uint64_t) -> asio::awaitable<ProtoResult<std::unique_ptr<GatewaySession>>> {
    self->connects.fetch_add(1);
    if (self->handshake_gate) co_await self->handshake_gate->notified();
    self->handshakes_done.fetch_add(1);
    throw_as(self->handshake_throws);
    if (self->connect_error) co_return std::unexpected(*self->connect_error);
    co_return std::unique_ptr<GatewaySession>(std::make_unique<FakeSession>(self, profile));
  };
}

}  // namespace veltro::desktop::testing
