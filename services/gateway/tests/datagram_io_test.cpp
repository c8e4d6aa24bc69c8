#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>

#include "support.h"
#include "veltro/base/os_error.h"
#include "veltro/gateway/async_mutex.h"
#include "veltro/gateway/datagram_io.h"

namespace veltro::gateway {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// A connected pair of loopback sockets: `client` plays the gateway client, `peer` the gateway.
class DatagramIo : public IoFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    peer.open(udp::v4());
    peer.bind({asio::ip::address_v4::loopback(), 0});
    client.open(udp::v4());
    client.bind({asio::ip::address_v4::loopback(), 0});
    client.connect(peer.local_endpoint());
    peer.connect(client.local_endpoint());
  }

  void peer_sends(const Bytes& datagram) { peer.send(asio::buffer(datagram)); }

  udp::socket client{io_};
  udp::socket peer{io_};
};

TEST_F(DatagramIo, SendFramesOneDatagram) {
  const Bytes packet(30, 0x42);
  ASSERT_TRUE(run(send_datagram(client, tunnel::DATAGRAM_CLIENT_PACKET, packet)).has_value());
  Bytes got(100);
  const std::size_t n = peer.receive(asio::buffer(got));
  ASSERT_EQ(n, 31u);
  EXPECT_EQ(got[0], 0x11);
  EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 31), packet);
}

TEST_F(DatagramIo, ReceiveOutcomes) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> payload;
    std::optional<ProtocolError> error;
  };
  const Case cases[] = {
      {"type byte alone", {0x02}, Bytes{}, std::nullopt},
      {"payload", {0x02, 7, 8}, Bytes{7, 8}, std::nullopt},
      {"empty", {}, std::nullopt, ProtocolError::io("empty datagram")},
      {"other type",
       {0x10, 1},
       std::nullopt,
       ProtocolError::handshake("expected datagram type 0x02, got 0x10")},
  };
  for (const auto& c : cases) {
    peer_sends(c.datagram);
    auto r = run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 10s));
    if (c.payload) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.payload) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
}

TEST_F(DatagramIo, AFailingDatagramIsConsumedAndTheNextOneIsLeftForTheNextCall) {
  peer_sends({0x10, 1});
  peer_sends({0x02, 9});
  EXPECT_FALSE(run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 10s)).has_value());
  EXPECT_EQ(run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 10s)).value(), Bytes{9});
}

TEST_F(DatagramIo, LargestUdpDatagramArrivesWhole) {
  Bytes big(65'507, 0x61);  // the largest UDP payload over IPv4
  big[0] = tunnel::DATAGRAM_GATEWAY_PACKET;
  asio::socket_base::receive_buffer_size size(1 << 20);
  client.set_option(size);
  peer_sends(big);
  auto r = run(recv_datagram(client, tunnel::DATAGRAM_GATEWAY_PACKET, 10s));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), big.size() - 1);
}

TEST_F(DatagramIo, EachCallHasItsOwnDeadline) {
  for (int i = 0; i < 2; ++i) {
    auto r = run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 50ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ProtocolError::io("timed out waiting for gateway reply"));
  }
  // A datagram that arrives later is still there for the next call.
  peer_sends({0x02});
  EXPECT_TRUE(run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 10s)).has_value());
}

TEST_F(DatagramIo, SystemErrorsCarryTheOsErrorForm) {
  // Nothing listens on the peer's port any more: the system reports the refusal on receive.
  const udp::endpoint gone = peer.local_endpoint();
  peer.close();
  ASSERT_TRUE(run(send_datagram(client, tunnel::DATAGRAM_CLIENT_HELLO, Bytes{1})).has_value());
  ASSERT_TRUE(wait_for_socket_error(static_cast<int>(client.native_handle())));
  auto r = run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 2s));
  ASSERT_FALSE(r.has_value());
  if (r.error().text() == "timed out waiting for gateway reply") {
    GTEST_SKIP() << "this system does not report ICMP refusals on UDP sockets";
  }
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Io);
  EXPECT_TRUE(std::regex_match(r.error().text(), std::regex(R"(.+ \(os error \d+\))")))
      << r.error().text();
  (void)gone;
}

// A wait's duration is held within what the clock and the timer can represent. Given more time
// than the clock holds, a wait still waits, for a datagram that comes only once it is parked on
// the empty socket (its timer set); given none, it ends at once, even with a datagram of the
// expected type queued: the deadline is looked at before each datagram.
TEST_F(DatagramIo, WaitDurationsBeyondTheClockAreHeldWithinIt) {
  using Duration = std::chrono::steady_clock::duration;
  for (const Duration timeout : {Duration::max(), Duration::zero(), Duration::min()}) {
    SCOPED_TRACE(timeout.count());
    const bool endless = timeout == Duration::max();
    if (!endless) peer_sends({0x02, 7});
    DatagramReceiver receiver(client);
    ReplyWait wait(receiver, tunnel::DATAGRAM_SERVER_HELLO, timeout);
    std::optional<std::optional<Bytes>> got;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          const auto payload = co_await wait.next();
          got.emplace(payload ? std::optional<Bytes>(Bytes(payload->begin(), payload->end()))
                              : std::nullopt);
        },
        asio::detached);
    io_.restart();
    io_.poll();  // until the wait ends, or is parked with nothing left to run
    if (endless) {
      ASSERT_FALSE(got) << "the wait ended before anything arrived";
      peer_sends({0x02, 7});
      io_.restart();
      io_.run();
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, Bytes{7});
    } else {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
      EXPECT_EQ(wait.failure(), ProtocolError::io("timed out waiting for gateway reply"));
      // The queued datagram is still there for the next wait.
      EXPECT_EQ(run(recv_datagram(client, tunnel::DATAGRAM_SERVER_HELLO, 10s)).value(), Bytes{7});
    }
  }
}

TEST(SocketErrorText, SystemErrorsGetTheOsErrorForm) {
  for (const auto& code : {asio::error_code(111, asio::system_category()),
                           asio::error_code(111, std::system_category())}) {
    EXPECT_EQ(socket_error_text(code), os_error_text(111));
    EXPECT_TRUE(socket_error_text(code).ends_with(" (os error 111)"));
  }
  EXPECT_EQ(socket_error_text(asio::error::make_error_code(asio::error::eof)),
            asio::error::make_error_code(asio::error::eof).message());
}

class AsyncMutexTest : public IoFixture, public ::testing::Test {};

TEST_F(AsyncMutexTest, SecondLockWaitsForTheFirstRelease) {
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(1);
    // Let the other coroutine run while the mutex is held.
    for (int i = 0; i < 3; ++i) co_await asio::post(io_, asio::use_awaitable);
    order.push_back(2);
  };
  auto waiter = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(3);
  };
  asio::co_spawn(io_, holder(), asio::detached);
  asio::co_spawn(io_, waiter(), asio::detached);
  io_.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace veltro::gateway
