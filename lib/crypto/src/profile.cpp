/*
 * Maps profiles and tunnel modes to display names and KEM suite labels, and wire ids back to
 * profiles.
 */
#include "veltro/crypto/profile.h"

#include <array>

#include <fmt/format.h>

namespace veltro {

std::string_view profile_display_name(VpnProfile profile) {
  static constexpr std::array<std::string_view, 3> names{"Veltro BASE", "Veltro STRONG",
                                                         "Veltro ULTRA"};
  // A level above 2 clamps to the last name, so the index stays inside the three-entry array.
  return names[profile_level(profile) < 2 ? profile_level(profile) : 2];
}

// Only ids 1, 3 and 5 are known; every other byte yields nullopt.
std::optional<VpnProfile> profile_from_wire_id(std::uint8_t wire_id) {
  switch (wire_id) {
    case 1:
      return VpnProfile::BASE;
    case 3:
      return VpnProfile::STRONG;
    case 5:
      return VpnProfile::ULTRA;
    default:
      return std::nullopt;
  }
}

// A value outside the three enumerators also reaches the final return and reads as Hybrid.
std::string_view tunnel_mode_display(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::classical:
      return "Classical";
    case TunnelMode::pq:
      return "PQ-only";
    case TunnelMode::hybrid:
      break;
  }
  return "Hybrid";
}

// Hybrid mode joins the level's KEM name with X25519, giving "<kem_name> + X25519 (hybrid)".
std::string kem_suite_label(VpnProfile profile, TunnelMode mode) {
  const std::string_view kem = level_params(profile_level(profile)).kem_name;
  switch (mode) {
    case TunnelMode::classical:
      return "X25519";
    case TunnelMode::pq:
      return std::string(kem);
    case TunnelMode::hybrid:
      break;
  }
  return fmt::format("{} + X25519 (hybrid)", kem);
}

}  // namespace veltro
