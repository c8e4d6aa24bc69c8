// Opening a stream of packets on a protector made from fixed keys, as a client receives them from
// the network: in any order, repeated, cut or forged. The input is a sequence of packets, each
// after a two-byte big-endian length (a length past the end takes what is left). Never crashes, a
// refused packet leaves the protector as it was, the receive generation never goes back, and an
// accepted packet is refused the second time.
#include <algorithm>

#include "fuzz_target.h"
#include "veltro/tunnel/packet.h"

namespace veltro::fuzz {
namespace {

tunnel::PacketProtector fixed(tunnel::ProtectorRole role, std::uint64_t rekey_after) {
  Key32 master;
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i * 7);
  TranscriptHash hash{};
  hash.fill(0x5A);
  return tunnel::create_protector(master, hash, role, rekey_after);
}

Bytes stream(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

void open_one(tunnel::PacketProtector& client, ByteView packet) {
  const auto generation = client.recv_generation();
  const auto window = client.recv_window();
  auto opened = tunnel::open_packet(client, packet);
  if (!opened) {
    require(client.recv_generation() == generation && client.recv_window() == window,
            "a refused packet leaves the protector as it was");
    return;
  }
  require(opened->payload.size() + tunnel::kPacketOverhead == packet.size(),
          "the payload is the packet less header and tag");
  require(client.recv_generation() >= generation, "the receive generation never goes back");
  const auto accepted_generation = client.recv_generation();
  const auto accepted_window = client.recv_window();
  auto again = tunnel::open_packet(client, packet);
  require(!again && again.error().kind() == ProtocolError::Kind::Replay,
          "an accepted packet is a replay the second time");
  require(
      client.recv_generation() == accepted_generation && client.recv_window() == accepted_window,
      "a replayed packet changes nothing");
}

}  // namespace

std::vector<Bytes> seeds() {
  // Gateway packets under generations 0, 1 and 2 with a few payload sizes.
  tunnel::PacketProtector gateway = fixed(tunnel::ProtectorRole::Gateway, 2);
  std::vector<Bytes> packets;
  for (std::size_t n : {0, 1, 35, 0, 200}) {
    packets.push_back(
        tunnel::seal_packet(gateway, tunnel::PacketKind::Control, Bytes(n, 0x61)).value());
  }
  std::vector<Bytes> reordered = {packets[1], packets[0], packets[3], packets[1], packets[2]};
  std::vector<Bytes> reversed(packets.rbegin(), packets.rend());
  return {stream({packets[0]}), stream(packets), stream(reordered), stream(reversed),
          stream({packets[4], packets[4]})};
}

}  // namespace veltro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltro;
  tunnel::PacketProtector client = fuzz::fixed(tunnel::ProtectorRole::Client, 1'048'576);
  ByteView rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t length =
        std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    fuzz::open_one(client, rest.subspan(2, length));
    rest = rest.subspan(2 + length);
  }
  return 0;
}
