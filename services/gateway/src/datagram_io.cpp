#include "veltro/gateway/datagram_io.h"

#include <cerrno>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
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

bool is_icmp_refusal(const asio::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable) {
    return true;
  }
#ifdef _WIN32
  // Windows reports port unreachable on a UDP socket as a reset, and time exceeded as a network
  // reset.
  return ec == asio::error::connection_reset || ec == asio::error::network_reset ||
         ec == asio::error_code(WSAEHOSTDOWN, asio::error::get_system_category());
#else
  // Linux hands a connected UDP socket every ICMP error it takes as fatal, not only port and host
  // unreachable: protocol unreachable (ENOPROTOOPT), source host isolated (ENONET),
  // administratively prohibited and policy failures of ICMPv6 (EACCES), parameter problem (EPROTO)
  // and fragmentation needed or packet too big (EMSGSIZE; the path's MTU is lowered too, so the
  // datagram sent again goes out in smaller fragments). Each is as easy to forge as port
  // unreachable.
  switch (ec.category() == asio::error::get_system_category() ? ec.value() : 0) {
    case EHOSTDOWN:
    case ENOPROTOOPT:
#ifdef ENONET
    case ENONET:
#endif
    case EACCES:
    case EPROTO:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
#endif
}

asio::awaitable<asio::error_code> send_framed(asio::ip::udp::socket& socket, ByteView datagram) {
  auto [ec, sent] = co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
  (void)sent;
  co_return ec;
}

asio::awaitable<ProtoResult<void>> send_datagram(asio::ip::udp::socket& socket, std::uint8_t type,
                                                 ByteView payload) {
  const Bytes datagram = tunnel::frame_datagram(type, payload);
  const asio::error_code ec = co_await send_framed(socket, datagram);
  if (ec) co_return std::unexpected(ProtocolError::io(socket_error_text(ec)));
  co_return ProtoResult<void>{};
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= Clock::duration::zero()) return now;
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

namespace {

// How long a receiver takes queued datagrams without letting the executor run anything else.
constexpr auto kLongestRun = std::chrono::milliseconds(1);

}  // namespace

DatagramReceiver::DatagramReceiver(asio::ip::udp::socket& socket)
    : socket_(&socket),
      strand_(asio::make_strand(socket.get_executor())),
      timer_(strand_),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(tunnel::DATAGRAM_BUFFER_LEN)),
      last_pause_(std::chrono::steady_clock::now()) {
  asio::error_code ec;
  socket_->non_blocking(true, ec);  // should it fail, every receive waits for readiness first
}

DatagramReceiver::~DatagramReceiver() {
  asio::error_code ec;
  socket_->non_blocking(false, ec);
}

// The race between readiness and the deadline. It runs on the receiver's strand so that the
// completions of the wait and of the timer, and the cancellation each sends the other, never run
// at the same time, even when the caller's executor has several threads.
asio::awaitable<bool> DatagramReceiver::readable_before(
    std::chrono::steady_clock::time_point deadline) {
  timer_.expires_at(deadline);
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          socket_->async_wait(asio::ip::udp::socket::wait_read, asio::experimental::deferred),
          timer_.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_ec;  // a failed wait is reported again by the receive that follows
  (void)timer_ec;
  co_return order[0] == 0;
}

asio::awaitable<std::optional<DatagramReceiver::Received>> DatagramReceiver::receive(
    std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    if (now - last_pause_ >= kLongestRun) {
      // A stream of datagrams keeps the queue full, and taking them needs no wait: give the
      // executor's other work its turn now and then.
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      last_pause_ = Clock::now();
    }
    asio::error_code ec;
    const std::size_t n =
        socket_->receive(asio::buffer(buffer_.get(), tunnel::DATAGRAM_BUFFER_LEN), 0, ec);
    if (!ec) co_return Received(ByteView(buffer_.get(), n));
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return Received(std::unexpect, ec);
    }
    // Nothing queued: wait until something is, or until the deadline.
    const bool readable =
        co_await asio::co_spawn(strand_, readable_before(deadline), asio::use_awaitable);
    last_pause_ = Clock::now();
    if (!readable) co_return std::nullopt;
  }
}

asio::awaitable<ProtoResult<Bytes>> recv_datagram(asio::ip::udp::socket& socket,
                                                  std::uint8_t expected_type,
                                                  std::chrono::steady_clock::duration timeout) {
  DatagramReceiver receiver(socket);
  auto got = co_await receiver.receive(deadline_after(timeout));
  if (!got) co_return std::unexpected(ProtocolError::io(std::string(kRecvTimedOut)));
  if (!*got) co_return std::unexpected(ProtocolError::io(socket_error_text(got->error())));
  co_return tunnel::unframe_datagram(expected_type, **got);
}

ReplyWait::ReplyWait(DatagramReceiver& receiver, std::uint8_t expected_type,
                     std::chrono::steady_clock::duration timeout)
    : receiver_(&receiver), expected_type_(expected_type), deadline_(deadline_after(timeout)) {}

asio::awaitable<ProtoResult<void>> ReplyWait::send_request(std::uint8_t type, ByteView payload) {
  const Bytes datagram = tunnel::frame_datagram(type, payload);
  const asio::error_code refused = co_await send_framed(receiver_->socket(), datagram);
  if (!refused) co_return ProtoResult<void>{};
  if (!is_icmp_refusal(refused)) {
    co_return std::unexpected(ProtocolError::io(socket_error_text(refused)));
  }
  // The refusal reports an ICMP error that arrived since the last call on the socket, which anyone
  // can send. Reporting it took it off the socket, so the datagram goes again at once. Refused
  // again, it is as good as lost on the way: the wait goes on, and fails with the first refusal
  // should nothing authenticated arrive by the deadline.
  discard(ProtocolError::io(socket_error_text(refused)));
  const asio::error_code again = co_await send_framed(receiver_->socket(), datagram);
  if (again && !is_icmp_refusal(again)) {
    co_return std::unexpected(ProtocolError::io(socket_error_text(again)));
  }
  co_return ProtoResult<void>{};
}

asio::awaitable<std::optional<ByteView>> ReplyWait::next() {
  for (;;) {
    auto got = co_await receiver_->receive(deadline_);
    if (!got) co_return std::nullopt;
    // A refusal the system reports (an ICMP error) is taken off the socket by the receive that
    // reports it, so waiting on does not spin on it.
    if (!*got) {
      if (!first_failure_) discard(ProtocolError::io(socket_error_text(got->error())));
      continue;
    }
    const ByteView datagram = **got;
    if (!datagram.empty() && datagram[0] == expected_type_) co_return datagram.subspan(1);
    // Empty, or of another type. Its text is made only when it is the first failure: looking past
    // a stream of such datagrams costs no allocation each.
    if (!first_failure_) discard(tunnel::unframe_datagram(expected_type_, datagram).error());
  }
}

void ReplyWait::discard(ProtocolError failure) {
  if (!first_failure_) first_failure_ = std::move(failure);
}

ProtocolError ReplyWait::failure() const {
  return first_failure_ ? *first_failure_ : ProtocolError::io(std::string(kRecvTimedOut));
}

}  // namespace veltro::gateway
