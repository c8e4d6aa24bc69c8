// Sending and receiving one framed datagram on the connected gateway socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "veltro/base/bytes.h"
#include "veltro/crypto/protocol_error.h"
#include "veltro/tunnel/datagram.h"

namespace veltro::gateway {

// The text of a socket error: the system's message and " (os error N)" for errors the operating
// system reported, the library's own message otherwise.
std::string socket_error_text(const asio::error_code& ec);

// Whether a socket error is one that an ICMP message reports (connection refused, host or network
// unreachable, host down; on Linux also protocol unreachable, host isolated, administratively
// prohibited, parameter problem and fragmentation needed; on Windows the resets a UDP socket gets
// from port unreachable and time exceeded). Anyone can send such a message, so none of them is
// taken as the gateway's word.
bool is_icmp_refusal(const asio::error_code& ec);

// Sends the type byte and the payload as one datagram; Io with the system's text on failure.
asio::awaitable<ProtoResult<void>> send_datagram(asio::ip::udp::socket& socket, std::uint8_t type,
                                                 ByteView payload);

// Sends one whole datagram (its type byte included) and gives the system's error, if any. The byte
// count the system reports is not compared: UDP sends a datagram whole or not at all.
asio::awaitable<asio::error_code> send_framed(asio::ip::udp::socket& socket, ByteView datagram);

// The text of a receive whose deadline passed with nothing at all arriving.
inline constexpr std::string_view kRecvTimedOut = "timed out waiting for gateway reply";

// Now plus `timeout`, held within what the clock (and so a timer) can represent: a timeout of zero
// or less is now, one that would pass the clock's last instant is that instant.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration timeout);

// What one wait needs for every datagram it looks at, made once: the receive buffer, the deadline
// timer and the strand that the race between them runs on. A receive takes what is already queued
// straight off the socket, without the executor; only an empty queue is waited on, raced against
// the deadline. The buffer is never zeroed: a receive hands out only the bytes its datagram filled.
// The socket is in non-blocking mode while a receiver exists; nothing else may receive on it.
class DatagramReceiver {
 public:
  // A datagram, type byte included, seen in the receiver's buffer until the next receive; or the
  // error the system reported instead.
  using Received = std::expected<ByteView, asio::error_code>;

  explicit DatagramReceiver(asio::ip::udp::socket& socket);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  asio::ip::udp::socket& socket() { return *socket_; }

  // The next datagram or system error, or nothing once `deadline` has passed (also when datagrams
  // are still queued: a stream of them does not stretch it). After about a millisecond of
  // datagrams taken without a wait, it lets the executor run other work first.
  asio::awaitable<std::optional<Received>> receive(std::chrono::steady_clock::time_point deadline);

 private:
  asio::awaitable<bool> readable_before(std::chrono::steady_clock::time_point deadline);

  asio::ip::udp::socket* socket_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::chrono::steady_clock::time_point last_pause_;
};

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
// goes on. The same holds for the request that the reply answers (send_request()): a send the
// system refuses with what an ICMP error reported goes again at once, and a second refusal leaves
// the wait to go on as if the datagram were lost on the way. When the deadline passes, failure()
// is the first failure noted, so a gateway that only misbehaves (or stays away) fails as it always
// did; a deadline with nothing noted is the plain time-out.
//   ReplyWait wait(receiver, type, timeout);
//   if (auto sent = co_await wait.send_request(request_type, request); !sent) fail at once;
//   for (;;) { auto got = co_await wait.next(); if (!got) fail with wait.failure(); ... }
class ReplyWait {
 public:
  ReplyWait(DatagramReceiver& receiver, std::uint8_t expected_type,
            std::chrono::steady_clock::duration timeout);

  // Sends the request behind its type byte. Fails, with Io and the system's text, only on a send
  // error that no ICMP message reports.
  asio::awaitable<ProtoResult<void>> send_request(std::uint8_t type, ByteView payload);
  // The payload of the next datagram of the expected type, seen in the receiver's buffer until the
  // next call; nothing once the deadline passed.
  asio::awaitable<std::optional<ByteView>> next();
  // Notes a datagram that did not authenticate; only the first failure is kept.
  void discard(ProtocolError failure);
  // Io "timed out waiting for gateway reply" when nothing was noted, else the first failure.
  ProtocolError failure() const;

 private:
  DatagramReceiver* receiver_;
  std::uint8_t expected_type_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<ProtocolError> first_failure_;
};

}  // namespace veltro::gateway
