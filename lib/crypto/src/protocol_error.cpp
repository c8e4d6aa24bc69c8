/*
 * Formats a ProtocolError in two ways: message() for people, debug() for logs. Both switch on
 * kind_. Version reads got_ and expected_, Replay reads counter_, and every other kind reads
 * text_.
 */
#include "veltro/crypto/protocol_error.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace veltro {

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
  // Reached only when kind_ holds no listed enumerator; the result is then an empty string.
  return {};
}

std::string ProtocolError::debug() const {
  // Indexed by kind_ cast to size_t, so this relies on Kind's enumerators having the values 0 to 8
  // in this order.
  static constexpr std::array<std::string_view, 9> names{
      "Crypto", "Handshake", "Authentication", "Downgrade", "Version",
      "Replay", "Tunnel",    "Serialization",  "Io"};
  const auto name = names[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Version:
      // Doubled braces print literal braces, e.g. Version { got: 2, expected: 1 }.
      return fmt::format("{} {{ got: {}, expected: {} }}", name, got_, expected_);
    case Kind::Replay:
      return fmt::format("{}({})", name, counter_);
    default:
      return fmt::format("{}(\"{}\")", name, text_);
  }
}

}  // namespace veltro
