// Datagram framing: every UDP datagram carries one message behind a one-byte datagram type. The
// socket side (send, receive with deadline) lives with the gateway client; this is the layout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "veltro/base/bytes.h"
#include "veltro/crypto/protocol_error.h"

namespace veltro::tunnel {

inline constexpr std::uint8_t DATAGRAM_CLIENT_HELLO = 0x01;    // client to gateway
inline constexpr std::uint8_t DATAGRAM_SERVER_HELLO = 0x02;    // gateway to client
inline constexpr std::uint8_t DATAGRAM_CLIENT_AUTH = 0x03;     // client to gateway
inline constexpr std::uint8_t DATAGRAM_GATEWAY_PACKET = 0x10;  // gateway to client, sealed
inline constexpr std::uint8_t DATAGRAM_CLIENT_PACKET = 0x11;   // client to gateway, sealed

// Receive buffer size (type byte included) and the wait for one gateway datagram.
inline constexpr std::size_t DATAGRAM_BUFFER_LEN = 65'535;
inline constexpr std::chrono::seconds DATAGRAM_RECV_TIMEOUT{5};

// The type byte followed by the payload, in one buffer.
Bytes frame_datagram(std::uint8_t type, ByteView payload);

// The payload of a received datagram: Io "empty datagram" for zero bytes, Handshake
// "expected datagram type 0x.., got 0x.." for another type byte.
ProtoResult<Bytes> unframe_datagram(std::uint8_t expected_type, ByteView datagram);

}  // namespace veltro::tunnel
