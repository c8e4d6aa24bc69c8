// Sending and receiving one framed datagram on the connected gateway socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/udp.hpp>

#include "veltro/base/bytes.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/tunnel/datagram.h"

namespace veltro::gateway {

// The text of a socket error: the system's message and " (os error N)" for errors the operating
// system reported, the library's own message otherwise.
std::string socket_error_text(const asio::error_code& ec);

// Sends the type byte and the payload as one datagram; Io with the system's text on failure.
asio::awaitable<ProtoResult<void>> send_datagram(asio::ip::udp::socket& socket, std::uint8_t type,
                                                 ByteView payload);

// Waits for one datagram (at most `timeout`, counted from this call) and returns its payload.
// Io "timed out waiting for gateway reply", Io with the system's text, Io "empty datagram", or
// Handshake "expected datagram type 0x.., got 0x..". A datagram that fails is consumed.
asio::awaitable<ProtoResult<Bytes>> recv_datagram(
    asio::ip::udp::socket& socket, std::uint8_t expected_type,
    std::chrono::steady_clock::duration timeout = tunnel::DATAGRAM_RECV_TIMEOUT);

}  // namespace veltro::gateway
