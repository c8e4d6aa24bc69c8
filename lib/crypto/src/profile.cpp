#include "veltro/crypto/profile.h"

#include <array>

#include "veltro/crypto/protocol_error.h"

namespace veltro {

std::string_view profile_display_name(VpnProfile profile) {
  static constexpr std::array<std::string_view, 3> names{"Veltro BASE", "Veltro STRONG",
                                                         "Veltro ULTRA"};
  return names[profile_level(profile) < 2 ? profile_level(profile) : 2];
}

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

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::Crypto:
      return fmt::format("cryptographic operation failed: {}", text_);
    case Kind::Handshake:
      return fmt::format("handshake failed: {}", text_);
    case Kind::Authentication:
      return fmt::format("authentication failed: {}", text_);
    case Kind::Downgrade:
      return fmt::format("protocol downgrade detected: {}", text_);
    case Kind::Version:
      return fmt::format("unsupported protocol version: got {}, expected {}", got_, expected_);
    case Kind::Replay:
      return fmt::format("replay detected (counter {})", counter_);
    case Kind::Tunnel:
      return fmt::format("tunnel error: {}", text_);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", text_);
    case Kind::Io:
      return fmt::format("io error: {}", text_);
  }
  return {};
}

std::string ProtocolError::debug() const {
  static constexpr std::array<std::string_view, 9> names{
      "Crypto", "Handshake", "Authentication", "Downgrade", "Version",
      "Replay", "Tunnel",    "Serialization",  "Io"};
  const auto name = names[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Version:
      return fmt::format("{} {{ got: {}, expected: {} }}", name, got_, expected_);
    case Kind::Replay:
      return fmt::format("{}({})", name, counter_);
    default:
      return fmt::format("{}(\"{}\")", name, text_);
  }
}

}  // namespace veltro
