/*
 * Checks the wire encoding of the handshake messages with fixed sample contents. It covers the
 * client hello's prefix and size in each mode, server hello round trips and the core prefix that
 * is re-encoded, refusals of truncated input and of counts past the end, and the client auth
 * layout.
 */
#include <gtest/gtest.h>

#include "veltro/tunnel/codec.h"
#include "veltro/tunnel/messages.h"

namespace veltro::tunnel {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

// Each field gets its own fill byte, so a misplaced field shows up in a byte comparison.
ClientHello sample_hello() {
  ClientHello m;
  m.profiles = {1, 3, 5};
  m.profile = 5;
  m.mode = 1;
  m.client_random.fill(0xC1);
  m.kem_public_key = filled(1568, 0x4B);
  m.x25519_public_key.fill(0x58);
  m.identity_public_key = filled(2592, 0x49);
  return m;
}

ServerHello sample_server_hello() {
  ServerHello m;
  m.core.version = 1;
  m.core.profile = 3;
  m.core.gateway_random.fill(0x47);
  m.core.kem_ciphertext = filled(1088, 0x43);
  m.core.x25519_public_key.fill(0x58);
  m.core.identity_public_key = filled(1952, 0x49);
  m.gateway_signature = filled(3309, 0x53);
  return m;
}

TEST(ClientHelloEncoding, FixedPrefixAndSize) {
  ClientHello m = sample_hello();
  const Bytes out = encode_client_hello(m).value();
  // The total is 95 fixed bytes plus the KEM and identity keys, and encoded_size must give the
  // same figure.
  EXPECT_EQ(out.size(), 95u + 1568 + 2592);
  EXPECT_EQ(out.size(), encoded_size(m));
  const Bytes prefix(out.begin(), out.begin() + 15);
  // Bytes 0 and 1 are version 1 little-endian and bytes 2 to 9 are the profile list's count of 3.
  // The list 1, 3, 5 follows, then profile 5 and mode 1.
  EXPECT_EQ(prefix, (Bytes{0x01, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x03, 0x05, 0x05, 0x01}));
  EXPECT_EQ(decode_client_hello(out).value(), m);
}

TEST(ClientHelloEncoding, ClassicalAndPqShapes) {
  ClientHello classical = sample_hello();
  classical.mode = 0;
  classical.kem_public_key.clear();
  const Bytes c = encode_client_hello(classical).value();
  // After the 15-byte prefix and 32 random bytes comes the empty key: eight zero bytes, then at
  // once the X25519 key.
  EXPECT_EQ(Bytes(c.begin() + 47, c.begin() + 55), Bytes(8, 0));
  // 0x58 is the X25519 fill, so the key follows the empty count directly.
  EXPECT_EQ(c[55], 0x58);
  EXPECT_EQ(c.size(), 95u + 2592);

  ClientHello pq = sample_hello();
  pq.mode = 2;
  pq.x25519_public_key.fill(0);
  const Bytes p = encode_client_hello(pq).value();
  // The offset is 15 prefix bytes, 32 random bytes, the 8-byte count and 1568 key bytes. PQ mode
  // still writes all 32 X25519 bytes, as zeros.
  const std::size_t x_at = 15 + 32 + 8 + 1568;
  EXPECT_EQ(Bytes(p.begin() + x_at, p.begin() + x_at + 32), Bytes(32, 0));
}

TEST(ServerHelloDecoding, RoundTripAndCoreBytes) {
  const ServerHello m = sample_server_hello();
  const Bytes out = encode_server_hello(m).value();
  // The size is 83 fixed bytes, the ciphertext and the identity key, then the signature behind its
  // 8-byte count.
  EXPECT_EQ(out.size(), 83u + 1088 + 1952 + 8 + 3309);
  const ServerHello back = decode_server_hello(out).value();
  EXPECT_EQ(back, m);
  // Re-encoding the decoded core gives exactly the leading bytes of the message.
  const Bytes core = encode_server_hello_core(back.core).value();
  EXPECT_EQ(core.size(), 83u + 1088 + 1952);
  EXPECT_TRUE(std::equal(core.begin(), core.end(), out.begin()));

  Bytes extended = out;
  // Bytes after the signature do not stop decoding.
  extended.insert(extended.end(), {1, 2, 3});
  EXPECT_EQ(decode_server_hello(extended).value(), m);
}

// The decoder only parses: an unknown version, profile 7 and an empty ciphertext all come back as
// written.
TEST(ServerHelloDecoding, FieldValuesAreNotJudged) {
  ServerHello m = sample_server_hello();
  m.core.version = 2;
  m.core.profile = 7;
  m.core.kem_ciphertext.clear();
  EXPECT_EQ(decode_server_hello(encode_server_hello(m).value()).value(), m);
}

TEST(ServerHelloDecoding, EveryTruncationIsUnexpectedEnd) {
  const Bytes out = encode_server_hello(sample_server_hello()).value();
  // Cut inside each kind of field: version, profile, random, a count, a string, the signature.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{20},
                          std::size_t{40}, std::size_t{100}, std::size_t{1200}, out.size() - 1}) {
    auto r = decode_server_hello(ByteView(out).first(len));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error(), ProtocolError::serialization(std::string(kUnexpectedEnd))) << len;
    // Every cut gives the same error text, wrapped as a serialization error.
    EXPECT_EQ(r.error().message(), "serialization error: io error: unexpected end of file");
  }
}

TEST(ServerHelloDecoding, LyingCountFailsWithoutHugeAllocation) {
  Bytes out = encode_server_hello(sample_server_hello()).value();
  // kem_ciphertext's count sits after version, profile and the random: set it to 2^63.
  const std::size_t at = 2 + 1 + 32;
  std::fill(out.begin() + at, out.begin() + at + 8, 0);
  out[at + 7] = 0x80;
  auto r = decode_server_hello(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kUnexpectedEnd);
}

TEST(ClientAuthEncoding, LayoutAndRoundTrip) {
  const ClientAuth m{filled(4627, 0x53), filled(80, 0x4B)};
  const Bytes out = encode_client_auth(m).value();
  EXPECT_EQ(out.size(), 96u + 4627);
  EXPECT_EQ(out[0], 0x13);  // 4627 = 0x1213, little-endian
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(decode_client_auth(out).value(), m);
  // Dropping the last byte is refused.
  EXPECT_FALSE(decode_client_auth(ByteView(out).first(out.size() - 1)).has_value());
}

}  // namespace
}  // namespace veltro::tunnel
