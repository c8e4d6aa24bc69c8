// The connect and disconnect commands, their argument grammar and their errors.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "veltro/base/bytes.h"
#include "veltro/desktop/app_state.h"
#include "veltro/desktop/model.h"
#include "veltro/desktop/session_task.h"
#include "veltro/gateway/endpoint.h"

namespace veltro::desktop {

class ControllerError {
 public:
  enum class Kind { InvalidGateway, InvalidGatewayId, AlreadyConnected };

  static ControllerError invalid_gateway(std::string gateway, std::string reason) {
    return {Kind::InvalidGateway, std::move(gateway), std::move(reason)};
  }
  static ControllerError invalid_gateway_id(std::string reason) {
    return {Kind::InvalidGatewayId, {}, std::move(reason)};
  }
  static ControllerError already_connected() { return {Kind::AlreadyConnected, {}, {}}; }

  Kind kind() const { return kind_; }
  // "invalid gateway address '{}': {}", "invalid gateway id pin: {}",
  // "already connected or connecting".
  std::string message() const;

  friend bool operator==(const ControllerError&, const ControllerError&) = default;

 private:
  ControllerError(Kind kind, std::string gateway, std::string reason)
      : kind_(kind), gateway_(std::move(gateway)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string gateway_;
  std::string reason_;
};

// "a.b.c.d:port" or "[IPv6%zone]:port": the one address grammar of the gateway client.
using gateway::parse_socket_address;

// The gateway identity pin: none when absent or blank after trimming Unicode white space;
// otherwise hex of either case. Fails with "Odd number of digits" or
// "Invalid character 'c' at position n" (n counts bytes of the trimmed text from 0).
std::expected<std::optional<Bytes>, std::string> parse_gateway_pin(
    const std::optional<std::string>& gateway_id);

// Starts a session: refuses while one is connecting or connected, checks the address and then the
// pin, publishes a fresh status in phase connecting, starts the session task on the calling
// executor and answers with the status at once. A previous session's task still in the slot is
// waited for first, so an old task can never write into the new session's status.
asio::awaitable<std::expected<VpnStatus, ControllerError>> vpn_connect(AppState state,
                                                                       ConnectRequest request,
                                                                       SessionOptions options = {});

// Takes the session out of the slot, asks it to stop and waits for its end while holding the
// slot; with no session, sets the phase to disconnected (the error text stays).
asio::awaitable<VpnStatus> vpn_disconnect(AppState state);

}  // namespace veltro::desktop
