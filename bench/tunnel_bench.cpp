// The client's side of a whole handshake against the in-process test gateway over loopback UDP,
// per profile and mode, and the cost of sealing one packet. The gateway runs on its own
// thread, so the CPU time column is the client's alone. Run by hand: build/bench/veltro_bench
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "veltro/gateway/client.h"
#include "veltro/test_gateway/server.h"
#include "veltro/test_support/allocations.h"
#include "veltro/tunnel/packet.h"

namespace veltro {
namespace {

void BM_ConnectGateway(benchmark::State& state) {
  const auto profile = static_cast<VpnProfile>(state.range(0));
  const auto mode = static_cast<TunnelMode>(state.range(1));
  auto gateway = test_gateway::TestGateway::start();
  if (!gateway) {
    state.SkipWithError(gateway.error().message().c_str());
    return;
  }
  asio::io_context io(1);
  for (auto _ : state) {
    auto identity = tunnel::generate_client_identity(profile);
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = co_await gateway::connect_gateway((*gateway)->endpoint(), *identity,
                                                          profile, mode, std::nullopt);
          ok = client.has_value();
        },
        asio::detached);
    io.restart();
    io.run();
    if (!ok) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetLabel(std::string(level_params(profile_level(profile)).kem_name) + " mode " +
                 std::to_string(state.range(1)));
}
BENCHMARK(BM_ConnectGateway)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"profile", "mode"})
    ->Unit(benchmark::kMillisecond);

// Sealing one packet: a keepalive (empty payload) and a full-size one. The allocations counter
// is per packet; sealing makes exactly one, the packet itself.
void BM_SealKeepalive(benchmark::State& state) {
  Key32 master;
  master[0] = 1;
  tunnel::PacketProtector protector = tunnel::create_protector(
      master, TranscriptHash{}, tunnel::ProtectorRole::Client, gateway::REKEY_AFTER_PACKETS);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
  const std::uint64_t allocations_before = testing::thread_allocations();
  for (auto _ : state) {
    auto sealed = tunnel::seal_packet(protector, tunnel::PacketKind::Keepalive, payload);
    benchmark::DoNotOptimize(sealed);
  }
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(testing::thread_allocations() - allocations_before),
                         benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealKeepalive)->ArgName("payload")->Arg(0)->Arg(1400);

void BM_OpenPacketNextGeneration(benchmark::State& state) {
  // The worst a received packet can cost: a jump of the whole allowed generation gap.
  Key32 master;
  master[0] = 1;
  auto gateway =
      tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Gateway, 0);
  Bytes packet;
  for (std::uint32_t g = 0; g < tunnel::kMaxGenerationGap; ++g) {
    packet = tunnel::seal_packet(gateway, tunnel::PacketKind::Control, {}).value();
  }
  for (auto _ : state) {
    auto client =
        tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Client, 1);
    auto opened = tunnel::open_packet(client, packet);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenPacketNextGeneration)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltro
