#include <gtest/gtest.h>

#include "veltro/crypto/profile.h"
#include "veltro/crypto/protocol_error.h"

namespace veltro {
namespace {

TEST(Profile, WireIdsAndNames) {
  struct Case {
    VpnProfile profile;
    std::uint8_t wire;
    const char* name;
    std::size_t ek, ct, pk, sig;
  };
  const Case cases[] = {
      {VpnProfile::BASE, 1, "Veltro BASE", 800, 768, 1312, 2420},
      {VpnProfile::STRONG, 3, "Veltro STRONG", 1184, 1088, 1952, 3309},
      {VpnProfile::ULTRA, 5, "Veltro ULTRA", 1568, 1568, 2592, 4627},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_wire_id(c.profile), c.wire);
    EXPECT_EQ(profile_from_wire_id(c.wire), c.profile);
    EXPECT_EQ(profile_display_name(c.profile), c.name);
    const auto& p = level_params(profile_level(c.profile));
    EXPECT_EQ(p.kem_encapsulation_key, c.ek);
    EXPECT_EQ(p.kem_ciphertext, c.ct);
    EXPECT_EQ(p.sig_public_key, c.pk);
    EXPECT_EQ(p.sig_signature, c.sig);
  }
  for (int wire : {0, 2, 4, 6, 7, 255}) {
    EXPECT_FALSE(profile_from_wire_id(static_cast<std::uint8_t>(wire)).has_value()) << wire;
  }
  // Every level above 2 selects the strongest sets.
  EXPECT_EQ(level_params(9).kem_name, "ML-KEM-1024");
}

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
