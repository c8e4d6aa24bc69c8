#include "veltro/desktop/session_task.h"

#include <exception>
#include <optional>
#include <random>
#include <string>

namespace veltro::desktop {
namespace {

std::uint64_t whole_seconds_since(SteadyClock::time_point start) {
  const auto elapsed = SteadyClock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

CryptoInfo make_crypto_info(VpnProfile session_profile, TunnelMode mode,
                            const Bytes& gateway_identity) {
  CryptoInfo info;
  info.kem = kem_suite_label(session_profile, mode);
  info.sig = std::string(level_params(profile_level(session_profile)).sig_name);
  info.aead = "AES-256-GCM";
  info.mode = std::string(tunnel_mode_display(mode));
  info.post_quantum = mode != TunnelMode::classical;
  info.gateway_identity = hex_encode(gateway_identity);
  return info;
}

asio::awaitable<void> gateway_session_task(AppState state, std::shared_ptr<Notifier> shutdown,
                                           asio::ip::udp::endpoint gateway, VpnProfile profile,
                                           TunnelMode mode, std::optional<Bytes> pin,
                                           SessionOptions options) {
  const StatusSender& tx = *state.status_tx;
  const GatewayConnector connector =
      options.connector ? std::move(options.connector) : gateway_client_connector();
  bool connected_stage = false;
  std::optional<ProtocolError> failure;
  try {
    // Handshake stage. The notifier is not looked at here.
    auto identity = tunnel::generate_client_identity(profile);
    if (!identity) {
      set_error_status(tx, identity.error());
      co_return;
    }
    auto connected =
        co_await connector(gateway, *identity, profile, mode, std::move(pin), REKEY_AFTER_PACKETS);
    if (!connected) {
      set_error_status(tx, connected.error());
      co_return;
    }
    std::unique_ptr<GatewaySession> session = std::move(*connected);
    connected_stage = true;

    // Connected stage.
    const tunnel::SessionConfig& config = session->config();
    set_connected_status(tx, session->profile(), config.assigned_ip, config.gateway_ip,
                         config.dns_servers, config.mtu,
                         make_crypto_info(session->profile(), mode, session->gateway_identity()));
    const SteadyClock::time_point session_clock = SteadyClock::now();

    std::minstd_rand order{std::random_device{}()};
    SteadyClock::time_point due = SteadyClock::now();  // the first tick is due at once
    for (;;) {
      const bool stop_ready = shutdown->pending();
      const SteadyClock::time_point now = SteadyClock::now();
      const bool tick_ready = now >= due;
      if (!stop_ready && !tick_ready) {
        co_await shutdown->wait_until(due);
        continue;
      }
      // Both ready: either may be taken, in a fresh random order each time.
      if (stop_ready && (!tick_ready || (order() & 1U) == 0)) {
        shutdown->try_take();
        break;
      }
      // A tick. A late one moves the schedule instead of being caught up.
      due = (now - due > KEEPALIVE_SLIDE_TOLERANCE) ? now + options.keepalive_interval
                                                    : due + options.keepalive_interval;
      auto sent = co_await session->send_keepalive();
      if (!sent) {
        set_tunnel_lost_status(tx, sent.error());
        break;
      }
      // A keepalive that did not leave moves the uptime and the generation (it was sealed), not
      // the count.
      const std::uint32_t generation = co_await session->send_generation();
      record_keepalive(tx, whole_seconds_since(session_clock), generation,
                       *sent == KeepaliveResult::left);
    }

    reset_status(tx);
    // The session (socket, protector keys) and the identity are released as the frame ends.
  } catch (const std::exception& e) {
    failure = ProtocolError::io(e.what());
  } catch (...) {
    // Whatever was thrown (a stand-in connector, a library throwing a plain value): the phase must
    // not stay "connecting" or "connected" for good, or the page has no way out but a restart.
    failure = ProtocolError::io(std::string(kSessionTaskFailure));
  }
  // Nothing above is expected to throw; should it (memory exhaustion, say), the session still ends
  // in a final status. The writers run outside the handlers, with the exception already released.
  if (failure) {
    if (!connected_stage) {
      set_error_status(tx, *failure);
    } else {
      set_tunnel_lost_status(tx, *failure);
      reset_status(tx);
    }
  }
}

}  // namespace veltro::desktop
