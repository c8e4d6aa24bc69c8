#include "veltro/gateway/datagram_io.h"

#include <system_error>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "veltro/base/os_error.h"

namespace veltro::gateway {

std::string socket_error_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

asio::awaitable<ProtoResult<void>> send_datagram(asio::ip::udp::socket& socket, std::uint8_t type,
                                                 ByteView payload) {
  const Bytes datagram = tunnel::frame_datagram(type, payload);
  // The byte count the system reports is not compared: UDP sends a datagram whole or not at all.
  auto [ec, sent] = co_await socket.async_send(asio::buffer(datagram),
                                               asio::experimental::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) co_return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  co_return ProtoResult<void>{};
}

namespace {

// The race itself. It runs on a strand of its own so that the completions of the receive and of
// the timer, and the cancellation each sends the other, never run at the same time, even when
// the caller's executor has several threads.
asio::awaitable<ProtoResult<Bytes>> race_receive(asio::ip::udp::socket& socket,
                                                 std::uint8_t expected_type,
                                                 std::chrono::steady_clock::duration timeout) {
  Bytes buffer(tunnel::DATAGRAM_BUFFER_LEN, 0);
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);

  // Whichever finishes first cancels the other.
  auto [order, recv_ec, received, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          socket.async_receive(asio::buffer(buffer), asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;

  if (order[0] == 1) {
    co_return std::unexpected(ProtocolError::io(std::string(kRecvTimedOut)));
  }
  if (recv_ec) co_return std::unexpected(ProtocolError::io(socket_error_text(recv_ec)));
  co_return tunnel::unframe_datagram(expected_type, ByteView(buffer).first(received));
}

}  // namespace

asio::awaitable<ProtoResult<Bytes>> recv_datagram(asio::ip::udp::socket& socket,
                                                  std::uint8_t expected_type,
                                                  std::chrono::steady_clock::duration timeout) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_receive(socket, expected_type, timeout),
                                    asio::use_awaitable);
}

ReplyWait::ReplyWait(asio::ip::udp::socket& socket, std::uint8_t expected_type,
                     std::chrono::steady_clock::duration timeout)
    : socket_(&socket),
      expected_type_(expected_type),
      deadline_(std::chrono::steady_clock::now() + timeout) {}

asio::awaitable<std::optional<Bytes>> ReplyWait::next() {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) co_return std::nullopt;
    auto got = co_await recv_datagram(*socket_, expected_type_, deadline_ - now);
    if (got) co_return std::move(*got);
    const ProtocolError& error = got.error();
    if (error.kind() == ProtocolError::Kind::Io && error.text() == kRecvTimedOut) {
      co_return std::nullopt;
    }
    // A refusal the system reports (an ICMP error) is taken off the socket by the receive that
    // reports it, so waiting on does not spin on it.
    discard(error);
  }
}

void ReplyWait::discard(ProtocolError failure) {
  if (!first_failure_) first_failure_ = std::move(failure);
}

ProtocolError ReplyWait::failure() const {
  return first_failure_ ? *first_failure_ : ProtocolError::io(std::string(kRecvTimedOut));
}

}  // namespace veltro::gateway
