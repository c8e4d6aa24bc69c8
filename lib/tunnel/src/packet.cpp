#include "veltro/tunnel/packet.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>

namespace veltro::tunnel {
namespace {

using Header = std::array<std::uint8_t, kPacketHeaderSize>;

Header make_header(PacketKind kind, std::uint32_t generation, std::uint64_t counter) {
  Header h{};
  h[0] = kPacketWireVersion;
  h[1] = static_cast<std::uint8_t>(kind);
  for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<std::uint8_t>(generation >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) h[6 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return h;
}

std::span<const std::uint8_t, 12> nonce_of(ByteView header) {
  return header.subspan<2, 12>();
}

std::uint64_t read_be(ByteView bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

AeadContext cipher_for(const Key32& chain_key) {
  Key32 traffic = kdf_ratchet(chain_key);
  return aead_init(traffic);  // `traffic` is wiped as it goes out of scope
}

constexpr std::size_t kChainKeySize = Key32::size();
// The receive side keeps at most the chain keys up to the furthest generation a packet may claim.
constexpr std::size_t kMostKeptBytes = std::size_t{kMaxGenerationGap} * kChainKeySize;

Key32 kept_key(const SecretBytes& ahead, std::size_t index) {
  return Key32(std::span<const std::uint8_t, kChainKeySize>(ahead.data() + index * kChainKeySize,
                                                            kChainKeySize));
}

// Wipes the first `count` kept keys and moves the rest to the front. The bytes left behind the
// new end are wiped first: shrinking a vector keeps its capacity, and with it whatever lay there.
void drop_kept(SecretBytes& ahead, std::size_t count) {
  const std::size_t bytes = std::min(ahead.size(), count * kChainKeySize);
  std::copy(ahead.begin() + static_cast<std::ptrdiff_t>(bytes), ahead.end(), ahead.begin());
  secure_zero(ahead.data() + (ahead.size() - bytes), bytes);
  ahead.resize(ahead.size() - bytes);
}

}  // namespace

bool replay_check(ReplayWindow& w, std::uint64_t c) {
  if (!w.initialised) {
    w.initialised = true;
    w.highest = c;
    w.bitmap = 1;
    return true;
  }
  if (c > w.highest) {
    const std::uint64_t d = c - w.highest;
    w.bitmap = d < 64 ? (w.bitmap << d) | 1 : 1;
    w.highest = c;
    return true;
  }
  const std::uint64_t age = w.highest - c;
  if (age > 63) return false;
  const std::uint64_t bit = std::uint64_t{1} << age;
  if (w.bitmap & bit) return false;
  w.bitmap |= bit;
  return true;
}

PacketProtector create_protector(const Key32& master, const TranscriptHash& transcript_hash,
                                 ProtectorRole role, std::uint64_t rekey_after) {
  const bool client = role == ProtectorRole::Client;
  Key32 send_chain = kdf_chain(master, transcript_hash, client ? kLabelC2G : kLabelG2C);
  Key32 recv_chain = kdf_chain(master, transcript_hash, client ? kLabelG2C : kLabelC2G);
  AeadContext send_cipher = cipher_for(send_chain);
  AeadContext recv_cipher = cipher_for(recv_chain);
  return PacketProtector(
      PacketProtector::SendHalf{std::move(send_chain), std::move(send_cipher), 0, rekey_after, 0},
      PacketProtector::ReceiveHalf{std::move(recv_chain), std::move(recv_cipher), 0, {}, {}, 0});
}

PacketProtector create_protector(const SessionKeys& keys, ProtectorRole role,
                                 std::uint64_t rekey_after) {
  return create_protector(keys.master, keys.transcript_hash, role, rekey_after);
}

ProtoResult<Bytes> seal_packet(PacketProtector& p, PacketKind kind, ByteView payload) {
  auto& send = p.send_;
  // The ratchet is prepared aside and committed only once the packet is sealed.
  std::optional<Key32> next_chain;
  std::optional<AeadContext> next_cipher;
  std::uint32_t generation = send.generation;
  std::uint64_t counter = send.counter;
  if (send.counter >= send.rekey_after) {
    if (send.generation == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ProtocolError::tunnel("send generation exhausted"));
    }
    next_chain.emplace(kdf_next_chain(send.chain_key));
    next_cipher.emplace(cipher_for(*next_chain));
    generation += 1;
    counter = 0;
  }

  // One allocation of the packet's final size: header, then the payload sealed where it lies
  // behind it, then the tag.
  const Header header = make_header(kind, generation, counter);
  Bytes out;
  out.reserve(kPacketOverhead + payload.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  const AeadContext& cipher = next_cipher ? *next_cipher : send.cipher;
  auto sealed = aead_seal_in_place(cipher, nonce_of(header), out, kPacketHeaderSize, header);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  if (next_chain) {
    send.chain_key = std::move(*next_chain);  // the old chain key is wiped by the assignment
    send.cipher = std::move(*next_cipher);
    send.generation = generation;
  }
  send.counter = counter + 1;
  return out;
}

ProtoResult<OpenedPacket> open_packet(PacketProtector& p, ByteView packet) {
  auto& recv = p.recv_;
  if (packet.size() < kPacketOverhead) {
    return std::unexpected(ProtocolError::tunnel("packet too short"));
  }
  if (packet[0] != kPacketWireVersion) {
    return std::unexpected(ProtocolError::tunnel("unsupported wire version"));
  }
  if (packet[1] > static_cast<std::uint8_t>(PacketKind::Control)) {
    return std::unexpected(ProtocolError::tunnel("unknown packet kind"));
  }
  const ByteView header = packet.first(kPacketHeaderSize);
  const auto generation = static_cast<std::uint32_t>(read_be(header.subspan(2, 4)));
  if (generation < recv.generation) return std::unexpected(ProtocolError::replay(0));
  const std::uint32_t gap = generation - recv.generation;
  if (gap > kMaxGenerationGap) {
    return std::unexpected(ProtocolError::tunnel("rekey generation gap too large"));
  }

  // A newer generation is tried on a candidate context; the generation, window and keys in use
  // change only once the tag verifies. The chain keys up to it are derived only past the furthest
  // one kept, and kept whatever the tag says: a forged packet sent again costs one traffic key,
  // one context and one tag check, never the chain again.
  std::optional<AeadContext> candidate_cipher;
  if (gap > 0) {
    const std::size_t kept = recv.ahead.size() / kChainKeySize;
    if (kept < gap) {
      Key32 chain = kept == 0 ? recv.chain_key : kept_key(recv.ahead, kept - 1);
      // Grown at least twofold, so that gaps growing one by one cost no copy each, but never
      // past the room of the furthest gap allowed: no more keys than that can ever be kept. Every
      // buffer given up is wiped by the allocator.
      const std::size_t needed = std::size_t{gap} * kChainKeySize;
      if (recv.ahead.capacity() < needed) {
        recv.ahead.reserve(std::min(std::max(needed, 2 * recv.ahead.capacity()), kMostKeptBytes));
      }
      for (std::size_t i = kept; i < gap; ++i) {
        chain = kdf_next_chain(chain);
        ++recv.chain_steps;
        recv.ahead.insert(recv.ahead.end(), chain.begin(), chain.end());
      }
    }
    candidate_cipher.emplace(cipher_for(kept_key(recv.ahead, gap - 1)));
  }
  const AeadContext& cipher = candidate_cipher ? *candidate_cipher : recv.cipher;
  auto plaintext = aead_open(cipher, nonce_of(header), packet.subspan(kPacketHeaderSize), header);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));

  if (candidate_cipher) {
    recv.chain_key = kept_key(recv.ahead, gap - 1);  // the old chain key is wiped by the assignment
    drop_kept(recv.ahead, gap);
    recv.cipher = std::move(*candidate_cipher);
    recv.generation = generation;
    recv.window = ReplayWindow{};
  }
  const std::uint64_t counter = read_be(header.subspan(6, 8));
  if (!replay_check(recv.window, counter)) return std::unexpected(ProtocolError::replay(counter));
  return OpenedPacket{static_cast<PacketKind>(packet[1]), std::move(*plaintext)};
}

}  // namespace veltro::tunnel
