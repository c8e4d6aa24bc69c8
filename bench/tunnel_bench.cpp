// The client's side of a whole handshake against the in-process test gateway over loopback UDP,
// per profile and mode, the cost of sealing one packet, and of opening genuine and forged ones.
// The gateway runs on its own thread, so the CPU time column is the client's alone. Run by hand:
// build/bench/veltro_bench
#include <benchmark/benchmark.h>

#include <vector>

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

// A packet of the furthest generation a receiver accepts: the sender ratchets after every packet.
Bytes packet_at_furthest_generation(const Key32& master) {
  auto gateway =
      tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Gateway, 0);
  Bytes packet;
  for (std::uint32_t g = 0; g < tunnel::kMaxGenerationGap; ++g) {
    packet = tunnel::seal_packet(gateway, tunnel::PacketKind::Control, {}).value();
  }
  return packet;
}

void BM_OpenPacketNextGeneration(benchmark::State& state) {
  // The worst a received packet can cost: a jump of the whole allowed generation gap.
  Key32 master;
  master[0] = 1;
  const Bytes packet = packet_at_furthest_generation(master);
  for (auto _ : state) {
    auto client =
        tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Client, 1);
    auto opened = tunnel::open_packet(client, packet);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenPacketNextGeneration)->Unit(benchmark::kMillisecond);

// What an attacker without the keys can make a receiver spend: one forged packet that claims the
// furthest generation allowed, sent again and again to the same protector.
void BM_OpenForgedPacketRepeated(benchmark::State& state) {
  Key32 master;
  master[0] = 1;
  Bytes forged = packet_at_furthest_generation(master);
  forged.back() ^= 0x01;  // a tag nobody holding the keys would have made
  auto client = tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Client,
                                         gateway::REKEY_AFTER_PACKETS);
  for (auto _ : state) {
    auto opened = tunnel::open_packet(client, forged);
    if (opened) {
      state.SkipWithError("the forged packet opened");
      return;
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenForgedPacketRepeated)->Unit(benchmark::kMicrosecond);

// The yardstick for the one above: a genuine packet of the current generation (gap 0), each with
// its own counter so that every one opens.
void BM_OpenGenuinePacketSameGeneration(benchmark::State& state) {
  Key32 master;
  master[0] = 1;
  constexpr std::size_t kPackets = 1 << 14;
  auto gateway = tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Gateway,
                                          gateway::REKEY_AFTER_PACKETS);
  std::vector<Bytes> packets;
  packets.reserve(kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) {
    packets.push_back(tunnel::seal_packet(gateway, tunnel::PacketKind::Keepalive, {}).value());
  }
  auto fresh_client = [&] {
    return tunnel::create_protector(master, TranscriptHash{}, tunnel::ProtectorRole::Client,
                                    gateway::REKEY_AFTER_PACKETS);
  };
  auto client = fresh_client();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kPackets) {  // every counter used: start over on a new receiver
      state.PauseTiming();
      client = fresh_client();
      next = 0;
      state.ResumeTiming();
    }
    auto opened = tunnel::open_packet(client, packets[next++]);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenGenuinePacketSameGeneration)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltro
