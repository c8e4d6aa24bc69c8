#include "veltro/gateway/probe.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "veltro/gateway/client.h"
#include "veltro/gateway/endpoint.h"
#include "veltro/json/writer.h"

namespace veltro::gateway {
namespace {

// The longest wait either millisecond option takes: an hour is far beyond any useful probe, and
// well within what a timer holds.
constexpr std::uint64_t kMaxMilliseconds = 3'600'000;

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A whole number of milliseconds from `least` to an hour, or the refusal's text.
std::optional<std::string> parse_milliseconds(std::string_view option, std::string_view text,
                                              std::uint64_t least, std::uint64_t& out) {
  const auto n = parse_count(text);
  if (!n || *n < least || *n > kMaxMilliseconds) {
    return fmt::format("{} takes a whole number of milliseconds from {} to {} (one hour)", option,
                       least, kMaxMilliseconds);
  }
  out = *n;
  return std::nullopt;
}

std::string describe(const GatewayClient& client, TunnelMode mode) {
  const auto& c = client.config();
  json::Writer w;
  w.begin_object();
  w.key("kem").string(kem_suite_label(client.profile(), mode));
  w.key("sig").string(level_params(profile_level(client.profile())).sig_name);
  w.key("aead").string("AES-256-GCM");
  w.key("mode").string(tunnel_mode_display(mode));
  w.key("post_quantum").boolean(mode != TunnelMode::classical);
  w.key("gateway_identity").string(hex_encode(client.gateway_identity()));
  w.key("session_config").begin_object();
  w.key("assigned_ip").string(c.assigned_ip);
  w.key("gateway_ip").string(c.gateway_ip);
  w.key("prefix_len").number(c.prefix_len);
  w.key("mtu").number(c.mtu);
  w.key("dns_servers").begin_array();
  for (const auto& server : c.dns_servers) w.string(server);
  w.end_array();
  w.key("search_domains").begin_array();
  for (const auto& domain : c.search_domains) w.string(domain);
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace

std::expected<ProbeOptions, std::string> parse_probe_args(std::span<const std::string_view> args) {
  ProbeOptions out;
  std::optional<asio::ip::udp::endpoint> gateway;
  bool have_profile = false;
  bool have_mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--profile") {
      const auto v = value();
      if (v == "BASE")
        out.profile = VpnProfile::BASE;
      else if (v == "STRONG")
        out.profile = VpnProfile::STRONG;
      else if (v == "ULTRA")
        out.profile = VpnProfile::ULTRA;
      else
        return std::unexpected("--profile takes BASE, STRONG or ULTRA");
      have_profile = true;
    } else if (arg == "--mode") {
      const auto v = value();
      if (v == "classical")
        out.mode = TunnelMode::classical;
      else if (v == "hybrid")
        out.mode = TunnelMode::hybrid;
      else if (v == "pq")
        out.mode = TunnelMode::pq;
      else
        return std::unexpected("--mode takes classical, hybrid or pq");
      have_mode = true;
    } else if (arg == "--pin") {
      const auto v = value();
      if (!v) return std::unexpected("--pin needs a value");
      out.pin = hex_decode(trim_unicode_whitespace(*v));
      if (!out.pin) return std::unexpected("--pin is not valid hex");
    } else if (arg == "--keepalives") {
      const auto v = value();
      const auto n = v ? parse_count(*v) : std::nullopt;
      if (!n) return std::unexpected(fmt::format("{} takes a non-negative whole number", arg));
      out.keepalives = *n;
    } else if (arg == "--interval-ms" || arg == "--recv-timeout-ms") {
      // A wait of 0 ms would time out before any reply could arrive.
      const bool timeout = arg == "--recv-timeout-ms";
      if (auto problem = parse_milliseconds(arg, value().value_or(""), timeout ? 1 : 0,
                                            timeout ? out.recv_timeout_ms : out.interval_ms)) {
        return std::unexpected(std::move(*problem));
      }
    } else if (!gateway && !arg.starts_with("--")) {
      auto parsed = parse_socket_address(arg);
      if (!parsed) return std::unexpected(fmt::format("{}: {}", arg, parsed.error()));
      gateway = *parsed;
    } else {
      return std::unexpected(fmt::format("unexpected argument {}", arg));
    }
  }
  if (!gateway) return std::unexpected("the gateway address is missing");
  if (!have_profile) return std::unexpected("--profile is missing");
  if (!have_mode) return std::unexpected("--mode is missing");
  out.gateway = *gateway;
  return out;
}

asio::awaitable<int> run_probe(ProbeOptions options, std::ostream& out, std::ostream& err) {
  auto identity = tunnel::generate_client_identity(options.profile);
  if (!identity) {
    err << identity.error().message() << '\n' << std::flush;
    co_return 1;
  }
  auto client = co_await connect_gateway(options.gateway, *identity, options.profile, options.mode,
                                         std::move(options.pin), REKEY_AFTER_PACKETS,
                                         std::chrono::milliseconds(options.recv_timeout_ms));
  if (!client) {
    err << client.error().message() << '\n' << std::flush;
    co_return 1;
  }
  // Flushed at once: a reader of the line need not wait for the keepalives.
  out << describe(*client, options.mode) << '\n' << std::flush;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A keepalive whose send and resend were both refused ends no session while the one before it
  // left, so send_keepalive succeeds without it: only this count shows that it never left.
  std::uint64_t left = 0;
  for (std::uint64_t i = 0; i < options.keepalives; ++i) {
    if (i > 0 && options.interval_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(options.interval_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const auto sent = co_await send_keepalive(*client);
    if (!sent) {
      err << sent.error().message() << '\n' << std::flush;
      co_return 1;
    }
    if (*sent == KeepaliveResult::left) ++left;
  }
  if (left < options.keepalives) {
    err << fmt::format("{} of {} keepalives left\n", left, options.keepalives) << std::flush;
    co_return 1;
  }
  co_return 0;
}

}  // namespace veltro::gateway
