#include "veltro/desktop/controller.h"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/this_coro.hpp>

namespace veltro::desktop {

std::string ControllerError::message() const {
  switch (kind_) {
    case Kind::InvalidGateway:
      return fmt::format("invalid gateway address '{}': {}", gateway_, reason_);
    case Kind::InvalidGatewayId:
      return fmt::format("invalid gateway id pin: {}", reason_);
    case Kind::AlreadyConnected:
      break;
  }
  return "already connected or connecting";
}

std::expected<std::optional<Bytes>, std::string> parse_gateway_pin(
    const std::optional<std::string>& gateway_id) {
  if (!gateway_id) return std::optional<Bytes>();
  const std::string_view text = trim_unicode_whitespace(*gateway_id);
  if (text.empty()) return std::optional<Bytes>();
  auto bytes = hex_decode_checked(text);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::optional<Bytes>(std::move(*bytes));
}

// ---- Commands -------------------------------------------------------------------------------

asio::awaitable<std::expected<VpnStatus, ControllerError>> vpn_connect(AppState state,
                                                                       ConnectRequest request,
                                                                       SessionOptions options) {
  {
    auto slot = co_await state.session->lock();
    const VpnPhase phase = state.status_tx->read([](const VpnStatus& s) { return s.phase; });
    if (slot->has_value() && (phase == VpnPhase::connecting || phase == VpnPhase::connected)) {
      co_return std::unexpected(ControllerError::already_connected());
    }
    auto gateway = parse_socket_address(request.gateway);
    if (!gateway) {
      co_return std::unexpected(
          ControllerError::invalid_gateway(request.gateway, std::move(gateway.error())));
    }
    auto pin = parse_gateway_pin(request.gateway_id);
    if (!pin)
      co_return std::unexpected(ControllerError::invalid_gateway_id(std::move(pin.error())));

    // A previous session still in the slot has ended or is about to (it is in phase error or
    // disconnected, so only its last status write can be left). Its task must be over before the
    // new session's status is published, or that write would land on the new session.
    if (slot->has_value()) co_await (*slot)->task.join();

    VpnStatus fresh = initial_status();
    fresh.phase = VpnPhase::connecting;
    fresh.profile = request.profile;
    fresh.toggles = std::move(request.toggles);
    fresh.gateway = request.gateway;
    replace_status(*state.status_tx, std::move(fresh));

    auto shutdown = std::make_shared<Notifier>();
    const auto executor = co_await asio::this_coro::executor;
    TaskHandle task = spawn_task(
        executor, gateway_session_task(state, shutdown, *gateway, request.profile, request.mode,
                                       std::move(*pin), std::move(options)));
    // A previous ActiveSession is released here: no notification, no wait.
    *slot = ActiveSession{std::move(shutdown), std::move(task)};
  }
  co_return status_snapshot(state);
}

asio::awaitable<VpnStatus> vpn_disconnect(AppState state) {
  {
    auto slot = co_await state.session->lock();
    std::optional<ActiveSession> active = std::exchange(*slot, std::nullopt);
    if (!active) {
      set_disconnected_phase(*state.status_tx);
    } else {
      active->shutdown->notify_one();
      co_await active->task.join();  // held slot: the only lock held across a wait
    }
  }
  co_return status_snapshot(state);
}

}  // namespace veltro::desktop
