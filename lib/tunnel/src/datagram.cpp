/*
 * Adds and strips the one-byte datagram type. Framing copies the payload behind the type byte;
 * unframing checks that byte and returns a copy of everything after it.
 */
#include "veltro/tunnel/datagram.h"

#include <fmt/format.h>

namespace veltro::tunnel {

Bytes frame_datagram(std::uint8_t type, ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 1);
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ProtoResult<Bytes> unframe_datagram(std::uint8_t expected_type, ByteView datagram) {
  // Only a zero-byte datagram is an Io error. A datagram holding just the type byte passes and
  // yields an empty payload.
  if (datagram.empty()) return std::unexpected(ProtocolError::io("empty datagram"));
  if (datagram[0] != expected_type) {
    return std::unexpected(ProtocolError::handshake(
        fmt::format("expected datagram type 0x{:02x}, got 0x{:02x}", expected_type, datagram[0])));
  }
  return Bytes(datagram.begin() + 1, datagram.end());
}

}  // namespace veltro::tunnel
