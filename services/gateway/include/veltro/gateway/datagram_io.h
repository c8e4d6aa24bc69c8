// Sending and receiving one framed datagram on the connected gateway socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The text of a receive whose deadline passed with nothing at all arriving.
inline constexpr std::string_view kRecvTimedOut = "timed out waiting for gateway reply";

// Waits for one datagram (at most `timeout`, counted from this call) and returns its payload.
// Io "timed out waiting for gateway reply", Io with the system's text, Io "empty datagram", or
// Handshake "expected datagram type 0x.., got 0x..". A datagram that fails is consumed.
asio::awaitable<ProtoResult<Bytes>> recv_datagram(
    asio::ip::udp::socket& socket, std::uint8_t expected_type,
    std::chrono::steady_clock::duration timeout = tunnel::DATAGRAM_RECV_TIMEOUT);

// One wait for the gateway's reply of one type, up to a deadline fixed when the wait is made.
// Until the gateway's reply is authenticated, whatever reaches the socket may come from anyone who
// can forge the gateway's address, or be an ICMP error anyone can send: none of it may decide the
// connect. So every failure to receive (a refusal the system reports, an empty datagram, another
// type) and every datagram the caller could not authenticate (discard()) is noted, and the wait
// goes on. When the deadline passes, failure() is the first of them, so a gateway that only
// misbehaves fails as it always did; a deadline with nothing noted is the plain time-out.
//   ReplyWait wait(socket, type, timeout);
//   for (;;) { auto got = co_await wait.next(); if (!got) fail with wait.failure(); ... }
class ReplyWait {
 public:
  ReplyWait(asio::ip::udp::socket& socket, std::uint8_t expected_type,
            std::chrono::steady_clock::duration timeout);

  // The payload of the next datagram of the expected type, or nothing once the deadline passed.
  asio::awaitable<std::optional<Bytes>> next();
  // Notes a datagram that did not authenticate; only the first failure is kept.
  void discard(ProtocolError failure);
  // Io "timed out waiting for gateway reply" when nothing was noted, else the first failure.
  ProtocolError failure() const;

 private:
  asio::ip::udp::socket* socket_;
  std::uint8_t expected_type_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<ProtocolError> first_failure_;
};

}  // namespace veltro::gateway
