#include <gtest/gtest.h>

#include "veltro/crypto/profile.h"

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

}  // namespace
}  // namespace veltro
