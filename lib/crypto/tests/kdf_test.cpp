/*
 * Checks transcript framing against SHA-512 of hand-assembled input. Checks each key derivation
 * against an HKDF built directly from HMAC-SHA-512. Also checks that inputs differing only in
 * order, splitting, generation or label give different keys.
 */
#include <botan/hash.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

#include "veltro/crypto/kdf.h"

namespace veltro {
namespace {

Bytes sha512(ByteView data) {
  const auto h = Botan::HashFunction::create_or_throw("SHA-512");
  return h->process<Bytes>(data);
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// HKDF-SHA-512 written out with raw HMAC, independent of the code under test.
Bytes hmac512(ByteView key, ByteView data) {
  const auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-512)");
  mac->set_key(key);
  mac->update(data);
  return mac->final<Bytes>();
}

// Extract: PRK = HMAC(salt, ikm). Expand: only T(1) = HMAC(PRK, info || 0x01) is needed, because
// one 64-byte block covers a 32-byte output; it is cut to 32 bytes.
Bytes reference_hkdf32(ByteView ikm, std::string_view salt, ByteView info) {
  const Bytes prk = hmac512(text(salt), ikm);
  Bytes t1 = hmac512(prk, concat({info, Bytes{0x01}}));
  t1.resize(32);
  return t1;
}

Bytes bytes_of(const Key32& k) {
  return Bytes(k.begin(), k.end());
}

// 20-byte domain string, length 0x13 = 19 as four bytes, then the 19-byte label: 43 bytes.
TEST(Transcript, FirstFrameIsTheFortyThreeFixedBytes) {
  const Transcript t = transcript_new(kHandshakeLabel);
  const Bytes expected_input =
      concat({text("veltro-transcript-v1"), Bytes{0, 0, 0, 0x13}, text("veltro-handshake-v1")});
  ASSERT_EQ(expected_input.size(), 43u);
  const auto digest = transcript_finish(t);
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), sha512(expected_input));
}

TEST(Transcript, FramingSeparatesEntriesAndFinishKeepsState) {
  auto t1 = transcript_new(kHandshakeLabel);
  auto t2 = transcript_new(kHandshakeLabel);
  // Both entries join to the same three bytes "abc", so only the length framing tells them apart.
  transcript_append(t1, "ab", text("c"));
  transcript_append(t2, "a", text("bc"));
  EXPECT_NE(transcript_finish(t1), transcript_finish(t2));

  // Entry layout: len32(label) label len64(data) data, all big-endian.
  auto t3 = transcript_new(kHandshakeLabel);
  transcript_append(t3, "m1", text("xyz"));
  const Bytes expected =
      concat({text("veltro-transcript-v1"), Bytes{0, 0, 0, 0x13}, text("veltro-handshake-v1"),
              Bytes{0, 0, 0, 2}, text("m1"), Bytes{0, 0, 0, 0, 0, 0, 0, 3}, text("xyz")});
  const auto h1 = transcript_finish(t3);
  EXPECT_EQ(Bytes(h1.begin(), h1.end()), sha512(expected));
  EXPECT_EQ(transcript_finish(t3), h1);  // finishing twice changes nothing

  // An empty payload still adds the 11-byte label and eight zero length bytes, so the digest
  // changes.
  transcript_append(t3, "client-auth", ByteView{});
  const auto h2 = transcript_finish(t3);
  EXPECT_NE(h2, h1);
  const Bytes expected2 = concat({expected, Bytes{0, 0, 0, 11}, text("client-auth"), Bytes(8, 0)});
  EXPECT_EQ(Bytes(h2.begin(), h2.end()), sha512(expected2));

  // A copy continues independently.
  Transcript copy = t3;
  transcript_append(copy, "x", text("y"));
  EXPECT_EQ(transcript_finish(t3), h2);
  EXPECT_NE(transcript_finish(copy), h2);
}

class KeySchedule : public ::testing::Test {
 protected:
  // Fixed byte patterns keep every expected value reproducible; hash_ holds 3 * i truncated to a
  // byte.
  KeySchedule() {
    for (std::size_t i = 0; i < 32; ++i) {
      x25519_[i] = static_cast<std::uint8_t>(i);
      mlkem_[i] = static_cast<std::uint8_t>(0xA0 + i);
      key_[i] = static_cast<std::uint8_t>(0x55 ^ i);
    }
    for (std::size_t i = 0; i < 64; ++i) hash_[i] = static_cast<std::uint8_t>(3 * i);
  }
  Bytes x25519_ = Bytes(32), mlkem_ = Bytes(32);
  Key32 key_;
  TranscriptHash hash_{};
};

TEST_F(KeySchedule, EveryFunctionMatchesRawHmac) {
  const std::array<ByteView, 2> secrets{x25519_, mlkem_};
  // Two frames of 4 + 32 bytes: 72 bytes of ikm.
  const Bytes ikm = concat({Bytes{0, 0, 0, 32}, x25519_, Bytes{0, 0, 0, 32}, mlkem_});
  ASSERT_EQ(ikm.size(), 72u);
  const ByteView h(hash_);
  EXPECT_EQ(bytes_of(kdf_combine(secrets, h)), reference_hkdf32(ikm, "zeder-k2-lumberan", h));

  const Bytes traffic_info =
      concat({text("veltro-traffic-v1"), text("c2g"), Bytes{0, 0, 0, 0, 0, 0, 0, 7}, h});
  ASSERT_EQ(traffic_info.size(), 92u);
  EXPECT_EQ(bytes_of(kdf_traffic(key_, hash_, "c2g", 7)),
            reference_hkdf32(bytes_of(key_), "zeder-k2-dowsemil", traffic_info));

  const Bytes chain_info = concat({text("veltro-chain-v1"), text("g2c"), h});
  ASSERT_EQ(chain_info.size(), 82u);
  EXPECT_EQ(bytes_of(kdf_chain(key_, hash_, "g2c")),
            reference_hkdf32(bytes_of(key_), "zeder-k2-mirdle", chain_info));

  EXPECT_EQ(bytes_of(kdf_ratchet(key_)),
            reference_hkdf32(bytes_of(key_), "zeder-k2-ponyglid", text("traffic-key")));
  EXPECT_EQ(bytes_of(kdf_next_chain(key_)),
            reference_hkdf32(bytes_of(key_), "zeder-k2-ponyglid", text("next-chain")));
}

TEST_F(KeySchedule, InputsThatMustNotCollide) {
  // ab against ba checks that order matters. One 64-byte secret against two 32-byte ones checks
  // that the length prefixes keep the same bytes apart.
  const std::array<ByteView, 2> ab{x25519_, mlkem_};
  const std::array<ByteView, 2> ba{mlkem_, x25519_};
  const Bytes joined = concat({x25519_, mlkem_});
  const std::array<ByteView, 1> one{joined};
  const ByteView ctx(hash_);
  EXPECT_NE(kdf_combine(ab, ctx), kdf_combine(ba, ctx));
  EXPECT_NE(kdf_combine(ab, ctx), kdf_combine(one, ctx));
  // Generation and label must each change the traffic key on their own.
  EXPECT_NE(kdf_traffic(key_, hash_, "c2g", 0), kdf_traffic(key_, hash_, "c2g", 1));
  EXPECT_NE(kdf_traffic(key_, hash_, "c2g", 0), kdf_traffic(key_, hash_, "g2c", 0));
  EXPECT_NE(kdf_chain(key_, hash_, "c2g"), kdf_chain(key_, hash_, "g2c"));
  EXPECT_NE(kdf_ratchet(key_), kdf_next_chain(key_));
}

}  // namespace
}  // namespace veltro
