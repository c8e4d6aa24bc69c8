// What a wait for the gateway's first sealed packet spends looking past junk: N junk datagrams
// (in turn an empty one, one of another type, a packet with a bad tag) and then the genuine
// packet, all queued on a loopback socket, and one wait that goes through them. Beside it, in the
// same iteration and on the same socket, a bare recv of the same datagrams: the floor that no
// receiver can go below. Both are given per datagram, with their ratio. Run by hand:
//   build/bench/veltro_bench --benchmark_filter=WaitPastJunk
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include "veltro/gateway/client.h"
#include "veltro/gateway/datagram_io.h"
#include "veltro/tunnel/datagram.h"
#include "veltro/tunnel/packet.h"

namespace veltro {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto kGenerous = std::chrono::seconds(30);

// One datagram off the socket as plainly as the system offers it. The socket may be in
// non-blocking mode (Asio puts it there for its own waits), so an empty queue is waited out.
bool bare_recv(udp::socket& socket, Bytes& buffer) {
#ifdef _WIN32
  asio::error_code ec;
  socket.receive(asio::buffer(buffer), 0, ec);
  return !ec;
#else
  for (;;) {
    if (::recv(socket.native_handle(), buffer.data(), buffer.size(), 0) >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
  }
#endif
}

// The wait as the gateway client runs it for the first sealed packet, its parts made for it: what
// does not open is looked past until a packet opens.
asio::awaitable<bool> wait_for_packet(udp::socket& socket, tunnel::PacketProtector& protector) {
  gateway::DatagramReceiver receiver(socket);
  gateway::ReplyWait wait(receiver, tunnel::DATAGRAM_GATEWAY_PACKET, kGenerous);
  for (;;) {
    auto payload = co_await wait.next();
    if (!payload) co_return false;
    auto opened = tunnel::open_packet(protector, *payload);
    if (opened) co_return true;
    wait.discard(std::move(opened.error()));
  }
}

void BM_WaitPastJunkDatagrams(benchmark::State& state) {
  const auto junk_count = static_cast<std::size_t>(state.range(0));
  asio::io_context io(1);
  udp::socket client(io);
  udp::socket peer(io);
  client.open(udp::v4());
  client.bind({asio::ip::address_v4::loopback(), 0});
  peer.open(udp::v4());
  peer.bind({asio::ip::address_v4::loopback(), 0});
  client.connect(peer.local_endpoint());
  peer.connect(client.local_endpoint());
  // Room for the whole batch: a datagram the queue drops would leave the wait to its deadline.
  client.set_option(asio::socket_base::receive_buffer_size(1 << 20));

  Key32 master;
  master[0] = 1;
  auto gateway_side = tunnel::create_protector(
      master, TranscriptHash{}, tunnel::ProtectorRole::Gateway, gateway::REKEY_AFTER_PACKETS);
  auto client_side = tunnel::create_protector(
      master, TranscriptHash{}, tunnel::ProtectorRole::Client, gateway::REKEY_AFTER_PACKETS);
  Bytes bad_tag = tunnel::frame_datagram(
      tunnel::DATAGRAM_GATEWAY_PACKET,
      tunnel::seal_packet(gateway_side, tunnel::PacketKind::Control, Bytes{'c'}).value());
  bad_tag.back() ^= 0x01;
  std::vector<Bytes> junk;
  for (std::size_t i = 0; i < junk_count; ++i) {
    switch (i % 3) {
      case 0:
        junk.push_back(Bytes{});
        break;
      case 1:
        junk.push_back(Bytes{tunnel::DATAGRAM_SERVER_HELLO, 'x'});
        break;
      default:
        junk.push_back(bad_tag);
    }
  }

  Bytes buffer(tunnel::DATAGRAM_BUFFER_LEN);
  Seconds bare{0};
  Seconds waited{0};
  for (auto _ : state) {
    // A fresh genuine packet each time: the replay window refuses one it has seen.
    const Bytes genuine = tunnel::frame_datagram(
        tunnel::DATAGRAM_GATEWAY_PACKET,
        tunnel::seal_packet(gateway_side, tunnel::PacketKind::Control, Bytes{'c'}).value());
    auto send_batch = [&] {
      for (const Bytes& datagram : junk) peer.send(asio::buffer(datagram));
      peer.send(asio::buffer(genuine));
    };

    send_batch();
    auto began = Clock::now();
    for (std::size_t i = 0; i <= junk_count; ++i) {
      if (!bare_recv(client, buffer)) {
        state.SkipWithError("a bare recv failed");
        return;
      }
    }
    const Seconds this_bare = Clock::now() - began;

    send_batch();
    std::optional<bool> opened;
    began = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { opened = co_await wait_for_packet(client, client_side); },
        asio::detached);
    io.restart();
    io.run();
    const Seconds this_wait = Clock::now() - began;
    if (!opened || !*opened) {
      state.SkipWithError("the wait did not find the genuine packet");
      return;
    }
    bare += this_bare;
    waited += this_wait;
    state.SetIterationTime(this_wait.count());
  }
  const double datagrams = static_cast<double>(state.iterations() * (junk_count + 1));
  state.counters["bare_ns"] = benchmark::Counter(bare.count() * 1e9 / datagrams);
  state.counters["wait_ns"] = benchmark::Counter(waited.count() * 1e9 / datagrams);
  state.counters["ratio"] = benchmark::Counter(waited / bare);
  state.SetLabel("per datagram; time column: the wait, per batch");
}
BENCHMARK(BM_WaitPastJunkDatagrams)
    ->ArgName("junk")
    ->Arg(30)
    ->Arg(120)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltro
