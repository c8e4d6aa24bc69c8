#include "veltro/crypto/protocol_error.h"

#include <gtest/gtest.h>

namespace veltro {
namespace {

TEST(ProtocolError, DisplayAndDebugTexts) {
  struct Case {
    ProtocolError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ProtocolError::crypto("bad X25519 public key length"),
       "cryptographic operation failed: bad X25519 public key length",
       "Crypto(\"bad X25519 public key length\")"},
      {ProtocolError::handshake("x"), "handshake failed: x", "Handshake(\"x\")"},
      {ProtocolError::authentication("x"), "authentication failed: x", "Authentication(\"x\")"},
      {ProtocolError::downgrade("x"), "protocol downgrade detected: x", "Downgrade(\"x\")"},
      {ProtocolError::version(2, 1), "unsupported protocol version: got 2, expected 1",
       "Version { got: 2, expected: 1 }"},
      {ProtocolError::replay(0), "replay detected (counter 0)", "Replay(0)"},
      {ProtocolError::tunnel("x"), "tunnel error: x", "Tunnel(\"x\")"},
      {ProtocolError::serialization("x"), "serialization error: x", "Serialization(\"x\")"},
      {ProtocolError::io("x"), "io error: x", "Io(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_error_message(c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
  EXPECT_EQ(ProtocolError::replay(18446744073709551615ull).message(),
            "replay detected (counter 18446744073709551615)");
}

}  // namespace
}  // namespace veltro
