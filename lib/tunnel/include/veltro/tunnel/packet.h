// Sealed packets: a 14-byte clear header (wire version, kind, generation, counter), then the
// payload under AES-256-GCM with the header as associated data and header bytes 2-13 as nonce.
// Each direction has its own key chain; the sender ratchets after a fixed number of packets and
// the receiver follows a newer generation; a 64-counter window refuses repeats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veltro/base/bytes.h"
#include "veltro/base/secret.h"
#include "veltro/crypto/kdf.h"
#include "veltro/crypto/primitives.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/tunnel/handshake.h"

namespace veltro::tunnel {

inline constexpr std::uint8_t kPacketWireVersion = 1;
inline constexpr std::size_t kPacketHeaderSize = 14;
inline constexpr std::size_t kPacketOverhead = kPacketHeaderSize + kAeadTagSize;  // 30
// How many generations a received packet may be ahead of the receive side.
inline constexpr std::uint32_t kMaxGenerationGap = 4096;

enum class PacketKind : std::uint8_t {
  Unassigned = 0,  // valid on the wire; the client neither sends nor expects it
  Keepalive = 1,
  Control = 2,
};

enum class ProtectorRole : std::uint8_t { Client = 0, Gateway = 1 };

// Bit i of `bitmap` set means counter `highest - i` has been accepted in this generation.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::uint64_t bitmap = 0;
  bool initialised = false;

  friend bool operator==(const ReplayWindow&, const ReplayWindow&) = default;
};

// Accepts (and records) a counter not seen within the window; refuses repeats and counters more
// than 63 below the highest accepted one.
bool replay_check(ReplayWindow& window, std::uint64_t counter);

struct OpenedPacket {
  PacketKind kind = PacketKind::Unassigned;
  Bytes payload;
};

class PacketProtector {
 public:
  PacketProtector(PacketProtector&&) noexcept = default;
  PacketProtector& operator=(PacketProtector&&) noexcept = default;

  std::uint32_t send_generation() const { return send_.generation; }
  std::uint64_t send_counter() const { return send_.counter; }
  std::uint64_t rekey_after() const { return send_.rekey_after; }
  std::uint32_t recv_generation() const { return recv_.generation; }
  const ReplayWindow& recv_window() const { return recv_.window; }

 private:
  struct SendHalf {
    Key32 chain_key;
    AeadContext cipher;
    std::uint64_t counter = 0;
    std::uint64_t rekey_after = 0;
    std::uint32_t generation = 0;
  };
  struct ReceiveHalf {
    Key32 chain_key;
    AeadContext cipher;
    std::uint32_t generation = 0;
    ReplayWindow window;
    // The chain keys of generations generation + 1, + 2, ... as far as a packet has needed them,
    // 32 bytes each, at most kMaxGenerationGap of them (nor room for more). Without them a forged
    // packet claiming a far generation would cost the whole derivation again every time it is sent.
    // Each of them follows from chain_key, so keeping them reveals nothing more.
    SecretBytes ahead;
    std::uint64_t chain_steps = 0;  // kdf_next_chain calls made for this side
  };

  PacketProtector(SendHalf send, ReceiveHalf recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  friend struct ProtectorTestAccess;  // lets tests place the send side near its limits
  friend PacketProtector create_protector(const Key32&, const TranscriptHash&, ProtectorRole,
                                          std::uint64_t);
  friend ProtoResult<Bytes> seal_packet(PacketProtector&, PacketKind, ByteView);
  friend ProtoResult<OpenedPacket> open_packet(PacketProtector&, ByteView);

  SendHalf send_;
  ReceiveHalf recv_;
};

// Both chains come from the master secret and H1; the keys' c2g and g2c play no part.
PacketProtector create_protector(const SessionKeys& keys, ProtectorRole role,
                                 std::uint64_t rekey_after);
PacketProtector create_protector(const Key32& master, const TranscriptHash& transcript_hash,
                                 ProtectorRole role, std::uint64_t rekey_after);

// Header, ciphertext and tag: payload length + 30 bytes, in one allocation. Ratchets first when
// the current generation has carried `rekey_after` packets. Fails with Tunnel "send generation
// exhausted" when a ratchet would take the generation past 2^32 - 1 (more than 4 * 10^15 packets
// at the session's threshold), and with Crypto "AES-GCM seal failed" should the cipher refuse,
// which is a fault of the program, never of the payload. Either way the protector is unchanged.
ProtoResult<Bytes> seal_packet(PacketProtector& protector, PacketKind kind, ByteView payload);

// The kind and payload of a sealed packet. Any failure leaves the protector's answers exactly as
// they were (generation, window, keys in use); only chain keys derived on the way are kept, so
// that no chain key is ever derived twice.
ProtoResult<OpenedPacket> open_packet(PacketProtector& protector, ByteView packet);

}  // namespace veltro::tunnel
