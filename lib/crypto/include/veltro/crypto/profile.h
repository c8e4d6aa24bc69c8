// Security profiles and key-exchange modes shared by the tunnel engine, the desktop backend and
// the update gate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltro {

// The security profile; the value is the level that selects every parameter set.
enum class VpnProfile : std::uint8_t { BASE = 0, STRONG = 1, ULTRA = 2 };

// Which key agreements feed the session keys; the value goes on the wire unchanged.
enum class TunnelMode : std::uint8_t { classical = 0, hybrid = 1, pq = 2 };

// Sizes in bytes of the FIPS 203 / FIPS 204 parameter sets of one level.
struct LevelParams {
  std::string_view kem_name;
  std::size_t kem_encapsulation_key;
  std::size_t kem_ciphertext;
  std::string_view sig_name;
  std::size_t sig_public_key;
  std::size_t sig_signature;
};

inline constexpr std::size_t kKemSeedSize = 64;  // d || z
inline constexpr std::size_t kKemSharedSecretSize = 32;
inline constexpr std::size_t kSigSeedSize = 32;  // xi
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

inline constexpr std::array<LevelParams, 3> kLevelTable{{
    {"ML-KEM-512", 800, 768, "ML-DSA-44", 1312, 2420},
    {"ML-KEM-768", 1184, 1088, "ML-DSA-65", 1952, 3309},
    {"ML-KEM-1024", 1568, 1568, "ML-DSA-87", 2592, 4627},
}};

// Level 0: ML-KEM-512 / ML-DSA-44, 1: ML-KEM-768 / ML-DSA-65, anything else: ML-KEM-1024 /
// ML-DSA-87.
inline constexpr const LevelParams& level_params(std::uint8_t level) {
  return kLevelTable[level < 2 ? level : 2];
}

inline constexpr std::uint8_t profile_level(VpnProfile p) {
  return static_cast<std::uint8_t>(p);
}

// "Veltro BASE", "Veltro STRONG", "Veltro ULTRA".
std::string_view profile_display_name(VpnProfile profile);

// 2 * level + 1: the NIST security category of the profile's ML-KEM set.
inline constexpr std::uint8_t profile_wire_id(VpnProfile p) {
  return static_cast<std::uint8_t>(2 * profile_level(p) + 1);
}

// 1, 3, 5 map back to a profile; nothing else does.
std::optional<VpnProfile> profile_from_wire_id(std::uint8_t wire_id);

// The mode as the connected status shows it: "Classical", "Hybrid", "PQ-only".
std::string_view tunnel_mode_display(TunnelMode mode);

// The key agreement as the connected status shows it: "X25519", "ML-KEM-768" or
// "ML-KEM-768 + X25519 (hybrid)".
std::string kem_suite_label(VpnProfile profile, TunnelMode mode);

}  // namespace veltro
