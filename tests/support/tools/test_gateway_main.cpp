// veltro_test_gateway [--listen ADDR:PORT] [--port-file PATH] [--seed HEX] [--version N]
//                     [--profile-id N] [--bad-signature] [--other-identity]
//                     [--hello-reply NAME] [--config-reply NAME] [--config-generation N]
//                     [--stray NAME]
//
// The project's test gateway as a program, for end-to-end tests that start a real peer. It prints
// one JSON line with its endpoint and its identity keys (and writes the bound port to the port
// file, when given), serves until interrupted and reports what it refused on standard error. For
// tests only: it is no gateway to deploy.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "veltro/base/bytes.h"
#include "veltro/gateway/endpoint.h"
#include "veltro/test_gateway/server.h"

namespace {

using namespace veltro;
using namespace veltro::test_gateway;

constexpr std::string_view kUsage =
    "usage: veltro_test_gateway [--listen ADDR:PORT] [--port-file PATH] [--seed HEX]\n"
    "       [--version N] [--profile-id N] [--bad-signature] [--other-identity]\n"
    "       [--hello-reply normal|silent|garbage|truncated|wrong-type|empty]\n"
    "       [--config-reply normal|silent|wrong-type|empty|keepalive-kind|bad-config|tag-failure]\n"
    "       [--config-generation N]\n"
    "       [--stray none|garbage|other-type|empty|foreign-hello|bad-tag]\n";

// Accepts only text that is a whole number within T's range: "256" for uint8_t, "12x", "-1" for an
// unsigned type and "" all give nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Maps a command-line name to its enum value; an unknown name gives nullopt, which the caller
// turns into a usage error.
std::optional<HelloReply> parse_hello_reply(std::string_view s) {
  if (s == "normal") return HelloReply::Normal;
  if (s == "silent") return HelloReply::Silent;
  if (s == "garbage") return HelloReply::Garbage;
  if (s == "truncated") return HelloReply::Truncated;
  if (s == "wrong-type") return HelloReply::WrongType;
  if (s == "empty") return HelloReply::Empty;
  return std::nullopt;
}

std::optional<ConfigReply> parse_config_reply(std::string_view s) {
  if (s == "normal") return ConfigReply::Normal;
  if (s == "silent") return ConfigReply::Silent;
  if (s == "wrong-type") return ConfigReply::WrongType;
  if (s == "empty") return ConfigReply::Empty;
  if (s == "keepalive-kind") return ConfigReply::KeepaliveKind;
  if (s == "bad-config") return ConfigReply::BadConfig;
  if (s == "tag-failure") return ConfigReply::TagFailure;
  return std::nullopt;
}

std::optional<Stray> parse_stray(std::string_view s) {
  if (s == "none") return Stray::None;
  if (s == "garbage") return Stray::Garbage;
  if (s == "other-type") return Stray::OtherType;
  if (s == "empty") return Stray::Empty;
  if (s == "foreign-hello") return Stray::ForeignHello;
  if (s == "bad-tag") return Stray::BadTag;
  return std::nullopt;
}

// Prints the problem and the usage text to standard error and returns 2, the exit status for bad
// arguments.
int usage_error(std::string_view problem) {
  std::fputs(fmt::format("veltro_test_gateway: {}\n{}", problem, kUsage).c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Behaviour behaviour;
  // Port 0 on loopback lets the system pick a free port; the JSON line and the port file report
  // it.
  asio::ip::udp::endpoint listen(asio::ip::address_v4::loopback(), 0);
  std::optional<GatewayIdentity> identity;
  std::optional<std::string> port_file;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    // Every option except the two flags below takes the next argument as its value, so those flags
    // are checked before a value is required.
    const bool has_value = i + 1 < argc;
    const std::string_view value = has_value ? std::string_view(argv[i + 1]) : std::string_view();
    if (arg == "--bad-signature") {
      behaviour.bad_signature = true;
      continue;
    }
    if (arg == "--other-identity") {
      behaviour.other_identity = true;
      continue;
    }
    // An option given as the last argument, with no value after it, ends here; an unknown option
    // that does have a following argument consumes it and is refused in the final else.
    if (!has_value) return usage_error(fmt::format("unknown or incomplete argument {}", arg));
    ++i;
    if (arg == "--listen") {
      const auto ep = gateway::parse_socket_address(value);
      if (!ep) return usage_error("--listen takes IPv4:PORT or [IPv6]:PORT");
      listen = *ep;
    } else if (arg == "--port-file") {
      port_file = std::string(value);
    } else if (arg == "--seed") {
      const auto seed = hex_decode(value);
      // A seed is exactly 32 bytes, so exactly 64 hex digits.
      if (!seed || seed->size() != 32) return usage_error("--seed takes 64 hex digits");
      auto from_seed =
          GatewayIdentity::from_seed(Key32(std::span<const std::uint8_t, 32>(seed->data(), 32)));
      if (!from_seed) return usage_error(from_seed.error().message());
      identity.emplace(std::move(*from_seed));
    } else if (arg == "--version") {
      const auto v = parse_number<std::uint16_t>(value);
      if (!v) return usage_error("--version takes a number from 0 to 65535");
      behaviour.version = *v;
    } else if (arg == "--profile-id") {
      const auto v = parse_number<std::uint8_t>(value);
      if (!v) return usage_error("--profile-id takes a number from 0 to 255");
      behaviour.profile_wire_id = *v;
    } else if (arg == "--hello-reply") {
      const auto v = parse_hello_reply(value);
      if (!v) return usage_error("unknown --hello-reply");
      behaviour.hello_reply = *v;
    } else if (arg == "--config-reply") {
      const auto v = parse_config_reply(value);
      if (!v) return usage_error("unknown --config-reply");
      behaviour.config_reply = *v;
    } else if (arg == "--config-generation") {
      const auto v = parse_number<std::uint32_t>(value);
      if (!v) return usage_error("--config-generation takes a number");
      behaviour.config_generation = *v;
    } else if (arg == "--stray") {
      const auto v = parse_stray(value);
      if (!v) return usage_error("unknown --stray");
      behaviour.stray = *v;
    } else {
      return usage_error(fmt::format("unknown argument {}", arg));
    }
  }

  auto started = TestGateway::start(behaviour, listen, std::move(identity));
  if (!started) {
    std::fputs(fmt::format("veltro_test_gateway: {}\n", started.error().message()).c_str(), stderr);
    return 1;
  }
  auto& server = *started;
  const auto ep = server->endpoint();
  // IPv6 addresses are bracketed so that the endpoint string splits at the last colon, matching
  // the [IPv6]:PORT form that --listen accepts.
  const std::string address = ep.address().is_v6() ? fmt::format("[{}]", ep.address().to_string())
                                                   : ep.address().to_string();
  std::fputs(
      fmt::format("{{\"endpoint\":\"{}:{}\",\"identity\":{{\"BASE\":\"{}\",\"STRONG\":\"{}\","
                  "\"ULTRA\":\"{}\"}}}}\n",
                  address, ep.port(), hex_encode(server->identity_public_key(VpnProfile::BASE)),
                  hex_encode(server->identity_public_key(VpnProfile::STRONG)),
                  hex_encode(server->identity_public_key(VpnProfile::ULTRA)))
          .c_str(),
      stdout);
  // Flushed at once, so that a test reading a pipe sees the line while the gateway goes on
  // serving.
  std::fflush(stdout);
  if (port_file) {
    std::FILE* f = std::fopen(port_file->c_str(), "wb");
    const std::string port = std::to_string(ep.port());
    // A port file that cannot be opened, fully written or closed ends the program with status 1.
    if (!f || std::fwrite(port.data(), 1, port.size(), f) != port.size() || std::fclose(f) != 0) {
      std::fputs(fmt::format("veltro_test_gateway: cannot write {}\n", *port_file).c_str(), stderr);
      return 1;
    }
  }

  // Serve until SIGINT or SIGTERM; report refusals as they happen.
  asio::io_context io(1);
  // Either signal stops io, which ends io.run below.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  // reported counts the errors already printed, so each error is printed once; keepalives holds
  // the last count printed.
  std::size_t reported = 0;
  std::size_t keepalives = 0;
  asio::steady_timer poll(io);
  // Held in a std::function so the timer handler can call it again. Each pass prints only new
  // refusals and a changed keepalive count, then re-arms the timer for 200 ms.
  std::function<void()> report = [&] {
    const Observed seen = server->observed();
    for (; reported < seen.errors.size(); ++reported) {
      std::fputs(fmt::format("refused: {}\n", seen.errors[reported]).c_str(), stderr);
    }
    if (seen.keepalives != keepalives) {
      keepalives = seen.keepalives;
      std::fputs(fmt::format("keepalives: {}\n", keepalives).c_str(), stderr);
    }
    poll.expires_after(std::chrono::milliseconds(200));
    // Only a timer that expired normally reschedules the report.
    poll.async_wait([&](const asio::error_code& ec) {
      if (!ec) report();
    });
  };
  report();
  io.run();
  // Closes the gateway's socket and joins its thread before main returns.
  server->stop();
  return 0;
}
