/*
 * Tests framing a datagram as one type byte before the payload, and unframing, which checks that
 * byte against the expected type and strips it.
 */
#include <gtest/gtest.h>

#include "veltro/tunnel/datagram.h"

namespace veltro::tunnel {
namespace {

TEST(DatagramFraming, TypeByteThenPayload) {
  const Bytes packet(30, 0xAB);
  const Bytes d = frame_datagram(DATAGRAM_CLIENT_PACKET, packet);
  ASSERT_EQ(d.size(), 31u);
  EXPECT_EQ(d[0], 0x11);
  EXPECT_EQ(unframe_datagram(DATAGRAM_CLIENT_PACKET, d).value(), packet);
}

TEST(DatagramFraming, ReceiveChecks) {
  struct Case {
    std::uint8_t expected;
    Bytes datagram;
    std::optional<ProtocolError> error;
  };
  // A bare type byte gives an empty payload, and an empty datagram is an io error whatever type is
  // expected. A wrong type is a handshake error that names both bytes in lowercase hex.
  const Case cases[] = {
      {DATAGRAM_SERVER_HELLO, {0x02}, std::nullopt},
      {DATAGRAM_SERVER_HELLO, {}, ProtocolError::io("empty datagram")},
      {DATAGRAM_GATEWAY_PACKET, {}, ProtocolError::io("empty datagram")},
      {DATAGRAM_SERVER_HELLO,
       {0x10, 1, 2},
       ProtocolError::handshake("expected datagram type 0x02, got 0x10")},
      {DATAGRAM_GATEWAY_PACKET,
       {0xFF},
       ProtocolError::handshake("expected datagram type 0x10, got 0xff")},
  };
  for (const auto& c : cases) {
    auto r = unframe_datagram(c.expected, c.datagram);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(r->empty());
    }
  }
}

TEST(DatagramFraming, LargestDatagramKeepsAllButTheTypeByte) {
  Bytes d(DATAGRAM_BUFFER_LEN, 0x5A);
  d[0] = DATAGRAM_GATEWAY_PACKET;
  // A full buffer is accepted, and only the type byte is taken off.
  EXPECT_EQ(unframe_datagram(DATAGRAM_GATEWAY_PACKET, d).value().size(), DATAGRAM_BUFFER_LEN - 1);
}

}  // namespace
}  // namespace veltro::tunnel
