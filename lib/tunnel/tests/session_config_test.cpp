/*
 * Tests the session-config codec: the encoding round-trips, bytes after a full payload are
 * ignored, an empty config encodes as 35 zero bytes, field texts and numbers are carried without
 * judging them, and each malformed payload fails with an exact error text.
 */
#include <gtest/gtest.h>

#include "veltro/tunnel/codec.h"
#include "veltro/tunnel/session_config.h"

namespace veltro::tunnel {
namespace {

SessionConfig sample() {
  return {"10.8.0.2", "10.8.0.1", 24, 1420, {"1.1.1.1", "9.9.9.9"}, {"corp.example"}};
}

TEST(SessionConfigCodec, RoundTripAndTrailingBytes) {
  Bytes out = encode_session_config(sample());
  EXPECT_EQ(decode_session_config(out).value(), sample());
  // Decoding stops after the last field, so these extra bytes must not change the result.
  out.insert(out.end(), {0xFF, 0x00});
  EXPECT_EQ(decode_session_config(out).value(), sample());
}

TEST(SessionConfigCodec, SmallestPayloadIs35Bytes) {
  const Bytes out = encode_session_config(SessionConfig{});
  EXPECT_EQ(out, Bytes(35, 0));
  EXPECT_EQ(decode_session_config(out).value(), SessionConfig{});
}

TEST(SessionConfigCodec, TextsAreNotJudged) {
  SessionConfig c = sample();
  // Only UTF-8 validity is checked, so a non-address, a prefix of 255 and an MTU of 0 all survive.
  c.assigned_ip = "not an address \xE2\x9C\x93";
  c.prefix_len = 255;
  c.mtu = 0;
  EXPECT_EQ(decode_session_config(encode_session_config(c)).value(), c);
}

TEST(SessionConfigCodec, FailureMessages) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  // Builds the little-endian 64-bit count that precedes each text and list in the payload.
  auto le64 = [](std::uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Two zero counts, which decode as two empty texts.
  const Bytes two_empty = Bytes(16, 0);
  // A text count that runs past the end yields exactly "io error: ", while a cut inside a fixed
  // field or a count yields the end-of-file text.
  const Case cases[] = {
      {"cut inside mtu", cat({two_empty, {24, 0x80}}), "io error: unexpected end of file"},
      {"cut inside a count", Bytes(5, 0), "io error: unexpected end of file"},
      {"text count past the end", cat({le64(100), Bytes(12, 'a')}), "io error: "},
      {"invalid utf8", cat({le64(2), {'a', 0xFF}, Bytes(27, 0)}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete utf8", cat({le64(1), {0xE2}, Bytes(27, 0)}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"huge dns count", cat({two_empty, {24, 0x80, 0x05}, le64(std::uint64_t{1} << 40)}),
       "io error: unexpected end of file"},
      {"dns string cut", cat({two_empty, {24, 0x80, 0x05}, le64(1), le64(4), {'1', '.'}}),
       "io error: "},
  };
  for (const auto& c : cases) {
    auto r = decode_session_config(c.payload);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace veltro::tunnel
