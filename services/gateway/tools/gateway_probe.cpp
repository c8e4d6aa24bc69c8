// gateway_probe HOST:PORT --profile BASE|STRONG|ULTRA --mode classical|hybrid|pq [--pin HEX]
//               [--keepalives N] [--interval-ms M] [--recv-timeout-ms T]
//
// Connects to a gateway as the desktop client does, prints one JSON line with the negotiated
// suite and the session configuration, sends N keepalives M milliseconds apart (default 1 and 0)
// and exits 0 when all N left. Each wait for the gateway lasts T milliseconds (default 5000, as in
// the client; 1 ms to 1 hour). M is at most 1 hour. On failure it prints the protocol error on
// standard error and exits 1; when fewer than N keepalives left it prints "K of N keepalives left"
// there and exits 1; bad arguments exit 2.
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "veltro/gateway/probe.h"

int main(int argc, char** argv) {
  using namespace veltro::gateway;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kProbeUsage << std::flush;
      return 0;
    }
  }
  auto options = parse_probe_args(args);
  if (!options) {
    std::cerr << fmt::format("gateway_probe: {}\n{}", options.error(), kProbeUsage) << std::flush;
    return 2;
  }
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, run_probe(std::move(*options), std::cout, std::cerr),
                 [&](std::exception_ptr e, int result) { status = e ? 1 : result; });
  io.run();
  return status;
}
