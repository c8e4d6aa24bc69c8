// The work of gateway_probe, a library so that its run can be driven in-process: connect to a
// gateway as the desktop client does, print what was negotiated as one JSON line, send keepalives.
// The program around it only turns its arguments into options and runs it on a runtime of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "veltro/base/bytes.h"
#include "veltro/crypto/profile.h"
#include "veltro/tunnel/datagram.h"

namespace veltro::gateway {

inline constexpr std::string_view kProbeUsage =
    "usage: gateway_probe HOST:PORT --profile BASE|STRONG|ULTRA --mode classical|hybrid|pq "
    "[--pin HEX] [--keepalives N] [--interval-ms M] [--recv-timeout-ms T]\n";

struct ProbeOptions {
  asio::ip::udp::endpoint gateway;
  VpnProfile profile = VpnProfile::ULTRA;
  TunnelMode mode = TunnelMode::hybrid;
  std::optional<Bytes> pin;
  std::uint64_t keepalives = 1;
  std::uint64_t interval_ms = 0;
  std::uint64_t recv_timeout_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tunnel::DATAGRAM_RECV_TIMEOUT).count();
};

// The arguments after the program's name; the text of the first problem found, which the program
// prints before its usage line.
std::expected<ProbeOptions, std::string> parse_probe_args(std::span<const std::string_view> args);

// Connects, writes the JSON line of the negotiated suite and session configuration to `out`, then
// sends the keepalives. Gives the exit status: 0 when every keepalive left; 1 after a protocol
// error (its text on `err`), or when fewer keepalives left than were asked for ("K of N keepalives
// left" on `err`, the JSON line still written).
asio::awaitable<int> run_probe(ProbeOptions options, std::ostream& out, std::ostream& err);

}  // namespace veltro::gateway
