// gateway_probe HOST:PORT --profile BASE|STRONG|ULTRA --mode classical|hybrid|pq [--pin HEX]
//               [--keepalives N] [--interval-ms M] [--recv-timeout-ms T]
//
// Connects to a gateway as the desktop client does, prints one JSON line with the negotiated
// suite and the session configuration, sends N keepalives M milliseconds apart (default 1 and 0)
// and exits 0. Each wait for the gateway lasts T milliseconds (default 5000, as in the client; 1 ms
// to 1 hour). M is at most 1 hour. On failure it prints the protocol error on standard error and
// exits 1; bad arguments exit 2.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "veltro/base/bytes.h"
#include "veltro/gateway/client.h"
#include "veltro/gateway/endpoint.h"
#include "veltro/json/writer.h"

namespace {

using namespace veltro;

constexpr std::string_view kUsage =
    "usage: gateway_probe HOST:PORT --profile BASE|STRONG|ULTRA --mode classical|hybrid|pq "
    "[--pin HEX] [--keepalives N] [--interval-ms M] [--recv-timeout-ms T]\n";

struct Options {
  asio::ip::udp::endpoint gateway;
  VpnProfile profile = VpnProfile::ULTRA;
  TunnelMode mode = TunnelMode::hybrid;
  std::optional<Bytes> pin;
  std::uint64_t keepalives = 1;
  std::uint64_t interval_ms = 0;
  std::uint64_t recv_timeout_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tunnel::DATAGRAM_RECV_TIMEOUT).count();
};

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

std::optional<std::string> parse_args(int argc, char** argv, Options& out) {
  std::optional<asio::ip::udp::endpoint> gateway;
  bool have_profile = false;
  bool have_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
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
        return "--profile takes BASE, STRONG or ULTRA";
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
        return "--mode takes classical, hybrid or pq";
      have_mode = true;
    } else if (arg == "--pin") {
      const auto v = value();
      if (!v) return "--pin needs a value";
      out.pin = hex_decode(trim_unicode_whitespace(*v));
      if (!out.pin) return "--pin is not valid hex";
    } else if (arg == "--keepalives") {
      const auto v = value();
      const auto n = v ? parse_count(*v) : std::nullopt;
      if (!n) return fmt::format("{} takes a non-negative whole number", arg);
      out.keepalives = *n;
    } else if (arg == "--interval-ms" || arg == "--recv-timeout-ms") {
      // A wait of 0 ms would time out before any reply could arrive.
      const bool timeout = arg == "--recv-timeout-ms";
      if (auto problem = parse_milliseconds(arg, value().value_or(""), timeout ? 1 : 0,
                                            timeout ? out.recv_timeout_ms : out.interval_ms)) {
        return problem;
      }
    } else if (!gateway && !arg.starts_with("--")) {
      auto parsed = gateway::parse_socket_address(arg);
      if (!parsed) return fmt::format("{}: {}", arg, parsed.error());
      gateway = *parsed;
    } else {
      return fmt::format("unexpected argument {}", arg);
    }
  }
  if (!gateway) return "the gateway address is missing";
  if (!have_profile) return "--profile is missing";
  if (!have_mode) return "--mode is missing";
  out.gateway = *gateway;
  return std::nullopt;
}

std::string describe(const gateway::GatewayClient& client, TunnelMode mode) {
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

asio::awaitable<int> probe(Options options) {
  auto identity = tunnel::generate_client_identity(options.profile);
  if (!identity) {
    std::fputs((identity.error().message() + "\n").c_str(), stderr);
    co_return 1;
  }
  auto client = co_await gateway::connect_gateway(
      options.gateway, *identity, options.profile, options.mode, std::move(options.pin),
      gateway::REKEY_AFTER_PACKETS, std::chrono::milliseconds(options.recv_timeout_ms));
  if (!client) {
    std::fputs((client.error().message() + "\n").c_str(), stderr);
    co_return 1;
  }
  std::fputs((describe(*client, options.mode) + "\n").c_str(), stdout);
  std::fflush(stdout);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; i < options.keepalives; ++i) {
    if (i > 0 && options.interval_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(options.interval_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (auto sent = co_await gateway::send_keepalive(*client); !sent) {
      std::fputs((sent.error().message() + "\n").c_str(), stderr);
      co_return 1;
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
  }
  Options options;
  if (auto problem = parse_args(argc, argv, options)) {
    std::fputs(fmt::format("gateway_probe: {}\n{}", *problem, kUsage).c_str(), stderr);
    return 2;
  }
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, probe(std::move(options)),
                 [&](std::exception_ptr e, int result) { status = e ? 1 : result; });
  io.run();
  return status;
}
