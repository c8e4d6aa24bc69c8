// Opening packets on a protector made from fixed keys: never crashes, a refused packet leaves the
// protector as it was, and an accepted packet is refused the second time.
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

}  // namespace

std::vector<Bytes> seeds() {
  // Gateway packets under generations 0, 1 and 2 with a few payload sizes.
  tunnel::PacketProtector gateway = fixed(tunnel::ProtectorRole::Gateway, 2);
  std::vector<Bytes> out;
  for (std::size_t n : {0, 1, 35, 0, 200}) {
    out.push_back(
        tunnel::seal_packet(gateway, tunnel::PacketKind::Control, Bytes(n, 0x61)).value());
  }
  return out;
}

}  // namespace veltro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltro;
  tunnel::PacketProtector client = fuzz::fixed(tunnel::ProtectorRole::Client, 1'048'576);
  const ByteView packet(data, size);
  auto opened = tunnel::open_packet(client, packet);
  if (!opened) {
    fuzz::require(client.recv_generation() == 0 && !client.recv_window().initialised,
                  "a refused packet leaves the protector as it was");
    return 0;
  }
  fuzz::require(opened->payload.size() + tunnel::kPacketOverhead == size,
                "the payload is the packet less header and tag");
  const auto generation = client.recv_generation();
  const auto window = client.recv_window();
  auto again = tunnel::open_packet(client, packet);
  fuzz::require(!again && again.error().kind() == ProtocolError::Kind::Replay,
                "an accepted packet is a replay the second time");
  fuzz::require(client.recv_generation() == generation && client.recv_window() == window,
                "a replayed packet changes nothing");
  return 0;
}
