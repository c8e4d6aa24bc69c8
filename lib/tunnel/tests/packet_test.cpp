/*
 * Tests PacketProtector sealing and opening. A client and a gateway built from the same key and
 * transcript hash seal for each other. craft seals gateway-to-client packets on its own from the
 * same inputs, and ReferenceReceiver opens them by re-deriving every chain from generation 0, so
 * the protector's answers, generation and window can be compared step by step. ProtectorTestAccess
 * reaches the protector's halves to place the send side and to read how many chain keys were
 * derived and kept. Further tests pin the replay window, generation gaps, the single allocation of
 * sealing and the send ratchet thresholds.
 */
#include <gtest/gtest.h>

#include <limits>

#include "veltro/crypto/kdf.h"
#include "veltro/crypto/primitives.h"
#include "veltro/test_support/allocations.h"
#include "veltro/tunnel/handshake.h"
#include "veltro/tunnel/packet.h"

namespace veltro::tunnel {

// Reads and sets private parts of the protector's send and receive halves.
struct ProtectorTestAccess {
  static void set_send(PacketProtector& p, std::uint32_t generation, std::uint64_t counter) {
    // Moves the chain along as sealing would, so the peer can still follow.
    while (p.send_.generation < generation) {
      p.send_.chain_key = kdf_next_chain(p.send_.chain_key);
      Key32 traffic = kdf_ratchet(p.send_.chain_key);
      p.send_.cipher = aead_init(traffic);
      ++p.send_.generation;
    }
    // The counter is set as given, with no ratchet check; the next seal_packet decides whether to
    // ratchet.
    p.send_.counter = counter;
  }
  static void jump_send_generation(PacketProtector& p, std::uint32_t generation) {
    p.send_.generation = generation;  // keys stay: only for testing the limit itself
  }
  // Counts every kdf_next_chain on the receive side, so it equals the furthest generation ever
  // derived from generation 0.
  static std::uint64_t recv_chain_steps(const PacketProtector& p) { return p.recv_.chain_steps; }
  // Keys kept for generations beyond the receive generation, oldest first.
  static std::size_t recv_keys_ahead(const PacketProtector& p) {
    return p.recv_.ahead.size() / Key32::size();
  }
  // How many keys the kept keys' buffer has room for.
  static std::size_t recv_keys_room(const PacketProtector& p) {
    return p.recv_.ahead.capacity() / Key32::size();
  }
};

namespace {

Key32 fixed_key(std::uint8_t v) {
  Key32 k;
  for (auto& b : k) b = v;
  return k;
}

// The transcript hash's bytes are 0, 1, 2 and so on.
TranscriptHash fixed_hash() {
  TranscriptHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

// An independent construction of a gateway-to-client packet at any generation and counter.
Bytes craft(std::uint32_t generation, std::uint64_t counter, std::uint8_t kind = 2,
            ByteView payload = {}) {
  // The g2c chain from key 7 and the fixed hash is the one a fixture-made client protector opens
  // with. It is stepped once per generation, and the traffic key of the result seals the packet.
  Key32 chain = kdf_chain(fixed_key(7), fixed_hash(), "g2c");
  for (std::uint32_t g = 0; g < generation; ++g) chain = kdf_next_chain(chain);
  const AeadContext ctx = aead_init(kdf_ratchet(chain));
  // Version 1 comes first, then the kind, then the generation and counter big-endian. The 12 bytes
  // after the first two are the nonce, and all 14 bytes are the associated data.
  Bytes header{1, kind};
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(generation >> (8 * i)));
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  std::array<std::uint8_t, 12> nonce{};
  std::copy(header.begin() + 2, header.end(), nonce.begin());
  Bytes sealed = aead_seal(ctx, nonce, payload, header).value();
  // The ciphertext and tag go straight after the header.
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

class ProtectorPair : public ::testing::Test {
 protected:
  // rekey_after 1000 is far above any count these tests seal, so the send side never ratchets by
  // itself here.
  PacketProtector client =
      create_protector(fixed_key(7), fixed_hash(), ProtectorRole::Client, 1000);
  PacketProtector gateway =
      create_protector(fixed_key(7), fixed_hash(), ProtectorRole::Gateway, 1000);

  // A refused packet must leave the receive generation and the window as they were.
  void expect_unchanged_after(const ProtoResult<OpenedPacket>& r, std::uint32_t generation,
                              const ReplayWindow& window) {
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(client.recv_generation(), generation);
    EXPECT_EQ(client.recv_window(), window);
  }
};

TEST(ReplayWindowCheck, Sequences) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> steps;
  };
  // Worked: after 80, counter 17 has age 63, the last bit the 64-bit bitmap holds, so it passes
  // once, while 16 has age 64 and is refused. A jump of 100 resets the bitmap to 1, so 50 is new
  // and 36 and 0 are too old. A jump of 64 likewise keeps only the new highest, so 0 is refused
  // while 1, at age 63, passes. A jump of 63 shifts 0's bit to the top, so 0 is a repeat. At kMax
  // no arithmetic wraps.
  const Case cases[] = {
      {"out of order once each", {{10, true}, {8, true}, {9, true}, {10, false}, {8, false}}},
      {"63 below still fits, 64 below does not",
       {{80, true}, {17, true}, {17, false}, {16, false}}},
      {"big jump forgets the old window",
       {{0, true}, {100, true}, {50, true}, {50, false}, {36, false}, {0, false}}},
      {"highest repeated", {{5, true}, {5, false}}},
      {"jump of 63 keeps counter 0", {{0, true}, {63, true}, {0, false}, {1, true}}},
      {"jump of 64 drops counter 0", {{0, true}, {64, true}, {0, false}, {1, true}}},
      {"top of the counter range",
       {{kMax, true}, {kMax - 63, true}, {kMax - 64, false}, {kMax, false}}},
  };
  for (const auto& c : cases) {
    // Each case starts from an uninitialised window, which accepts whatever comes first.
    ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(replay_check(w, c.steps[i].first), c.steps[i].second) << c.name << " step " << i;
    }
  }
}

TEST_F(ProtectorPair, MirrorImages) {
  const Bytes payload{1, 2, 3};
  const Bytes up = seal_packet(client, PacketKind::Keepalive, payload).value();
  // The 30 bytes of overhead are the 14-byte header and the tag.
  ASSERT_EQ(up.size(), payload.size() + 30);
  // The header is version 1, kind 1 for Keepalive, generation 0 and counter 0.
  EXPECT_EQ(Bytes(up.begin(), up.begin() + 14), (Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto opened = open_packet(gateway, up).value();
  EXPECT_EQ(opened.kind, PacketKind::Keepalive);
  EXPECT_EQ(opened.payload, payload);

  const Bytes down = seal_packet(gateway, PacketKind::Control, payload).value();
  EXPECT_EQ(open_packet(client, down).value().payload, payload);
  // Each direction has its own key: a side cannot open what it sealed itself.
  EXPECT_EQ(open_packet(client, up).error(),
            ProtocolError::authentication("AES-GCM tag verification failed"));
}

TEST_F(ProtectorPair, IndependentConstructionOpens) {
  const Bytes hello{'h', 'i'};
  // Kind 0 comes back as Unassigned, so the header layout and key schedule match craft's.
  auto opened = open_packet(client, craft(0, 0, 0, hello)).value();
  EXPECT_EQ(opened.kind, PacketKind::Unassigned);
  EXPECT_EQ(opened.payload, hello);
}

TEST_F(ProtectorPair, MalformedPacketsAreRefusedBeforeKeyWork) {
  Bytes good = craft(0, 0);
  ASSERT_EQ(good.size(), 30u);
  struct Case {
    const char* name;
    Bytes packet;
    ProtocolError error;
  };
  Bytes short_one(good.begin(), good.end() - 1);
  Bytes version = good;
  version[0] = 2;
  Bytes kind = good;
  kind[1] = 3;
  kind.back() ^= 1;  // a broken tag too: the kind is judged first
  Bytes tag = good;
  // With an empty payload, bytes 14 to 29 are the tag, so byte 20 lies within it.
  tag[20] ^= 0x01;
  const Case cases[] = {
      {"29 bytes", short_one, ProtocolError::tunnel("packet too short")},
      {"empty", {}, ProtocolError::tunnel("packet too short")},
      {"wire version", version, ProtocolError::tunnel("unsupported wire version")},
      {"kind 3", kind, ProtocolError::tunnel("unknown packet kind")},
      {"tag", tag, ProtocolError::authentication("AES-GCM tag verification failed")},
  };
  for (const auto& c : cases) {
    auto r = open_packet(client, c.packet);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // None of the refusals initialised the window.
    EXPECT_FALSE(client.recv_window().initialised) << c.name;
  }
  // The good packet still opens, so the refusals left nothing behind.
  EXPECT_TRUE(open_packet(client, good).value().payload.empty());
}

TEST_F(ProtectorPair, SamePacketTwiceIsAReplay) {
  // Counter 41 opens once; the second open finds its bit set and reports that counter.
  const Bytes p = craft(0, 41);
  ASSERT_TRUE(open_packet(client, p).has_value());
  EXPECT_EQ(open_packet(client, p).error(), ProtocolError::replay(41));
  EXPECT_EQ(open_packet(client, p).error().message(), "replay detected (counter 41)");
}

TEST_F(ProtectorPair, GenerationGaps) {
  struct Case {
    std::uint32_t generation;
    bool opens;
  };
  // From a fresh receive generation 0, a gap of 4096 is the largest that opens. 4097 is refused
  // before any key work and leaves the generation at 0.
  for (const Case c : {Case{1, true}, Case{4096, true}, Case{4097, false}}) {
    PacketProtector fresh =
        create_protector(fixed_key(7), fixed_hash(), ProtectorRole::Client, 1000);
    auto r = open_packet(fresh, craft(c.generation, 5));
    EXPECT_EQ(r.has_value(), c.opens) << c.generation;
    if (c.opens) {
      EXPECT_EQ(fresh.recv_generation(), c.generation);
    } else {
      EXPECT_EQ(r.error(), ProtocolError::tunnel("rekey generation gap too large"));
      EXPECT_EQ(fresh.recv_generation(), 0u);
    }
  }
}

TEST_F(ProtectorPair, BadTagOnNewerGenerationChangesNothing) {
  ASSERT_TRUE(open_packet(client, craft(0, 3)).has_value());
  const ReplayWindow before = client.recv_window();
  // Generation 2 is tried on a candidate context, and the spoilt tag means it is never committed.
  Bytes forged = craft(2, 0);
  forged.back() ^= 0x80;
  expect_unchanged_after(open_packet(client, forged), 0, before);
  EXPECT_EQ(open_packet(client, forged).error(),
            ProtocolError::authentication("AES-GCM tag verification failed"));
  // The current generation still works, and so does the genuine newer packet.
  EXPECT_TRUE(open_packet(client, craft(0, 4)).has_value());
  EXPECT_TRUE(open_packet(client, craft(2, 0)).has_value());
  EXPECT_EQ(client.recv_generation(), 2u);
}

TEST_F(ProtectorPair, OlderGenerationIsReplayZeroAndNewGenerationStartsFreshWindow) {
  // Generation 1 may start at any counter, here 1000; its window is fresh, with 1000 as the
  // highest.
  ASSERT_TRUE(open_packet(client, craft(0, 900)).has_value());
  ASSERT_TRUE(open_packet(client, craft(1, 1000)).has_value());  // any counter
  const ReplayWindow window = client.recv_window();
  // Generation 0 is now older, so it is refused as replay 0 without being opened, whatever its
  // counter.
  auto r = open_packet(client, craft(0, 901));
  EXPECT_EQ(r.error(), ProtocolError::replay(0));
  expect_unchanged_after(r, 1, window);
  // 999 is one below 1000 in the new window and passes, while 1000 is a repeat.
  EXPECT_TRUE(open_packet(client, craft(1, 999)).has_value());
  EXPECT_EQ(open_packet(client, craft(1, 1000)).error(), ProtocolError::replay(1000));
}

// The receive side read straight from the rules, deriving every chain afresh from generation 0:
// what the protector answers, whatever it keeps, must match it step for step.
class ReferenceReceiver {
 public:
  // Checks in the protector's order, with version 1 and the kind bound 2 written as numbers. The
  // generation and window change only after the tag verifies.
  ProtoResult<OpenedPacket> open(ByteView packet) {
    if (packet.size() < kPacketOverhead)
      return std::unexpected(ProtocolError::tunnel("packet too short"));
    if (packet[0] != 1) return std::unexpected(ProtocolError::tunnel("unsupported wire version"));
    if (packet[1] > 2) return std::unexpected(ProtocolError::tunnel("unknown packet kind"));
    std::uint32_t g = 0;
    for (int i = 2; i < 6; ++i) g = (g << 8) | packet[i];
    std::uint64_t c = 0;
    for (int i = 6; i < 14; ++i) c = (c << 8) | packet[i];
    if (g < generation) return std::unexpected(ProtocolError::replay(0));
    if (g - generation > kMaxGenerationGap) {
      return std::unexpected(ProtocolError::tunnel("rekey generation gap too large"));
    }
    // Every open derives the chain afresh from generation 0, so nothing is kept between calls.
    Key32 chain = kdf_chain(fixed_key(7), fixed_hash(), "g2c");
    for (std::uint32_t i = 0; i < g; ++i) chain = kdf_next_chain(chain);
    std::array<std::uint8_t, 12> nonce{};
    std::copy(packet.begin() + 2, packet.begin() + 14, nonce.begin());
    auto plaintext =
        aead_open(aead_init(kdf_ratchet(chain)), nonce, packet.subspan(14), packet.first(14));
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    if (g > generation) {
      generation = g;
      window = {};
    }
    if (!replay_check(window, c)) return std::unexpected(ProtocolError::replay(c));
    return OpenedPacket{static_cast<PacketKind>(packet[1]), std::move(*plaintext)};
  }

  std::uint32_t generation = 0;
  ReplayWindow window;
};

// Chain keys derived for a newer generation are kept, so no chain key is derived twice: a forged
// packet sent again costs no chain work, and a later genuine packet goes on from the kept keys.
// Answers, texts, generation and window stay those of the reference at every step.
TEST(ChainKeyCache, SequencesMatchTheReferenceAndDeriveEachChainKeyOnce) {
  struct Packet {
    std::uint32_t generation;
    std::uint64_t counter;
    bool forged;  // the tag spoilt
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::uint64_t chain_steps;  // the furthest generation any packet made the protector derive
    std::size_t keys_ahead;     // kept at the end, beyond the receive generation
  };
  // Second case traced: the forged 10 derives 10 chain keys and keeps them all. Genuine 3 uses the
  // third key, commits, and keeps the 7 keys for generations 4 to 10. Forged 7 uses the fourth
  // kept key and fails, and genuine 10 uses the seventh and commits, keeping none. No step derives
  // again, so chain_steps is 10. In the fourth case, the kept key for 4096 cannot admit 4097 from
  // receive generation 0. After 1 is committed, 4095 keys remain, and 4097 derives just one more.
  const Case cases[] = {
      {"one forged packet at the furthest gap, again and again",
       {{4096, 0, true}, {4096, 0, true}, {4096, 0, true}, {0, 0, false}},
       4096,
       4096},
      {"refusals, then commits through kept keys",
       {{10, 0, true},
        {3, 0, false},
        {3, 1, false},
        {3, 1, false},
        {7, 0, true},
        {10, 5, false},
        {9, 0, false},
        {10, 5, false},
        {10, 4, false}},
       10,
       0},
      {"a jump past the kept keys",
       {{5, 0, true}, {2, 0, false}, {20, 3, false}, {20, 3, false}, {21, 0, false}},
       21,
       0},
      {"the gap is counted from the receive generation, kept keys or not",
       {{4096, 0, true}, {4097, 0, false}, {1, 0, false}, {4097, 0, false}, {4097, 0, true}},
       4097,
       0},
      {"older generations and the current one",
       {{2, 0, false}, {1, 0, false}, {0, 9, false}, {2, 0, true}, {2, 1, false}, {3, 0, true}},
       3,
       1},
  };
  // In the third case, committing 2 leaves keys for 3 to 5. Then 20 derives 15 more from the key
  // for 5, and 21 derives one from the committed chain, so there are 21 steps in all. In the fifth
  // case, a forged 3 after committing 2 derives one key and keeps it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketProtector client =
        create_protector(fixed_key(7), fixed_hash(), ProtectorRole::Client, 1000);
    ReferenceReceiver reference;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Packet& p = c.packets[i];
      Bytes packet = craft(p.generation, p.counter, 2, Bytes{'p'});
      if (p.forged) packet.back() ^= 0x01;
      // The protector and the reference see the same bytes; every answer, error, generation and
      // window must agree.
      const auto got = open_packet(client, packet);
      const auto want = reference.open(packet);
      ASSERT_EQ(got.has_value(), want.has_value()) << "packet " << i;
      if (got) {
        EXPECT_EQ(got->kind, want->kind) << "packet " << i;
        EXPECT_EQ(got->payload, want->payload) << "packet " << i;
      } else {
        EXPECT_EQ(got.error(), want.error()) << "packet " << i << ": " << got.error().message();
      }
      EXPECT_EQ(client.recv_generation(), reference.generation) << "packet " << i;
      EXPECT_EQ(client.recv_window(), reference.window) << "packet " << i;
    }
    EXPECT_EQ(ProtectorTestAccess::recv_chain_steps(client), c.chain_steps);
    EXPECT_EQ(ProtectorTestAccess::recv_keys_ahead(client), c.keys_ahead);
  }
}

// The kept chain keys never take more room than the furthest gap's keys, however the gaps grow:
// the buffer grows at least twofold, but not past that bound.
TEST(ChainKeyCache, KeptKeysNeverTakeMoreRoomThanTheFurthestGap) {
  struct Packet {
    std::uint32_t generation;
    bool forged;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
  };
  // Room in keys, traced: 4095 reserves 4095, then 4096 needs more, and twice 4095 is capped at
  // 4096. 3000 then 4096 is capped the same way. 2049 then 2050 asks for twice 2049, capped at
  // 4096, which 4096 then fits. After committing 100 from 4096 kept keys, 3996 remain, and 4196
  // adds 100 within the room already held.
  const Case cases[] = {
      {"4,095 and then 4,096", {{4095, true}, {4096, true}}},
      {"from 3,000 to the furthest", {{3000, true}, {4096, true}}},
      {"one by one past half", {{2049, true}, {2050, true}, {4096, true}}},
      {"the furthest gap again after a commit", {{4096, true}, {100, false}, {4196, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketProtector client =
        create_protector(fixed_key(7), fixed_hash(), ProtectorRole::Client, 1000);
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      Bytes packet = craft(c.packets[i].generation, 0, 2, Bytes{'p'});
      if (c.packets[i].forged) packet.back() ^= 0x01;
      EXPECT_EQ(open_packet(client, packet).has_value(), !c.packets[i].forged) << "packet " << i;
      // The room is checked after every packet, not just at the end.
      EXPECT_LE(ProtectorTestAccess::recv_keys_room(client), kMaxGenerationGap) << "packet " << i;
    }
    // The last packet was as far as a packet may claim: its keys all fit, and are all kept.
    EXPECT_EQ(ProtectorTestAccess::recv_keys_ahead(client), kMaxGenerationGap);
  }
}

// A keepalive is sealed every 15 seconds, but data packets would take the same path: sealing
// allocates the packet and nothing else (no separate ciphertext to copy behind the header).
TEST_F(ProtectorPair, SealingAllocatesOnlyThePacket) {
  // The lengths are either side of 16, plus an empty payload and a large one.
  for (const std::size_t length : {0, 1, 15, 16, 17, 1400}) {
    SCOPED_TRACE(length);
    const Bytes payload(length, 0x5A);
    // Only seal_packet lies between the two readings, because the payload was built before.
    const std::uint64_t before = testing::thread_allocations();
    const ProtoResult<Bytes> sealed = seal_packet(client, PacketKind::Keepalive, payload);
    const std::uint64_t allocations = testing::thread_allocations() - before;
    const std::size_t size = testing::last_allocation_size();
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(allocations, 1u);
    // The one allocation is the reserve of header, payload and tag together.
    EXPECT_EQ(size, length + kPacketOverhead);
    EXPECT_EQ(sealed->size(), length + kPacketOverhead);
    auto opened = open_packet(gateway, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->payload, payload);
  }
}

TEST(SealRatchet, ThresholdEdges) {
  struct Case {
    std::uint64_t rekey_after;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;  // generation, counter per seal
  };
  // Worked: with 3, counters 0 to 2 seal at generation 0, and the fourth seal finds counter 3 at
  // the threshold, so it ratchets to generation 1 and counter 0. With 0, even the first seal
  // ratchets, so generation 0 is never used.
  const Case cases[] = {
      {3, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}}},
      {1, {{0, 0}, {1, 0}, {2, 0}}},
      {0, {{1, 0}, {2, 0}, {3, 0}}},
  };
  for (const auto& c : cases) {
    PacketProtector client =
        create_protector(fixed_key(9), fixed_hash(), ProtectorRole::Client, c.rekey_after);
    PacketProtector gateway =
        create_protector(fixed_key(9), fixed_hash(), ProtectorRole::Gateway, c.rekey_after);
    for (const auto& [generation, counter] : c.expected) {
      const Bytes p = seal_packet(client, PacketKind::Keepalive, {}).value();
      const std::uint32_t g = (p[2] << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
      std::uint64_t n = 0;
      for (int i = 6; i < 14; ++i) n = (n << 8) | p[i];
      EXPECT_EQ(g, generation) << "rekey_after " << c.rekey_after;
      EXPECT_EQ(n, counter) << "rekey_after " << c.rekey_after;
      EXPECT_EQ(client.send_generation(), generation);
      // The gateway follows each ratchet as a gap of 1.
      EXPECT_TRUE(open_packet(gateway, p).has_value()) << "rekey_after " << c.rekey_after;
    }
  }
}

TEST(SealRatchet, SessionThresholdRatchetsAfterTheMillionthPacket) {
  // The threshold is 2^20, and set_send puts the counter one below it.
  constexpr std::uint64_t kThreshold = 1'048'576;
  PacketProtector client =
      create_protector(fixed_key(9), fixed_hash(), ProtectorRole::Client, kThreshold);
  PacketProtector gateway =
      create_protector(fixed_key(9), fixed_hash(), ProtectorRole::Gateway, kThreshold);
  ProtectorTestAccess::set_send(client, 0, kThreshold - 1);
  const Bytes last = seal_packet(client, PacketKind::Keepalive, {}).value();
  EXPECT_EQ(client.send_generation(), 0u);
  // Counter 2^20 - 1 is the last at generation 0; the next seal finds the counter at the threshold
  // and ratchets.
  EXPECT_EQ(Bytes(last.begin() + 2, last.begin() + 14),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0xFF}));
  const Bytes next = seal_packet(client, PacketKind::Keepalive, {}).value();
  EXPECT_EQ(client.send_generation(), 1u);
  EXPECT_EQ(Bytes(next.begin() + 2, next.begin() + 14),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(open_packet(gateway, last).has_value());
  EXPECT_TRUE(open_packet(gateway, next).has_value());
}

TEST(SealRatchet, GenerationNeverWraps) {
  PacketProtector client = create_protector(fixed_key(9), fixed_hash(), ProtectorRole::Client, 2);
  ProtectorTestAccess::jump_send_generation(client, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(seal_packet(client, PacketKind::Keepalive, {}).has_value());
  ASSERT_TRUE(seal_packet(client, PacketKind::Keepalive, {}).has_value());
  // Counters 0 and 1 seal at the highest generation. At counter 2 a ratchet is due but no
  // generation is left, so the error leaves the generation and counter unchanged.
  auto r = seal_packet(client, PacketKind::Keepalive, {});
  EXPECT_EQ(r.error(), ProtocolError::tunnel("send generation exhausted"));
  EXPECT_EQ(client.send_generation(), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(client.send_counter(), 2u);
}

}  // namespace
}  // namespace veltro::tunnel
