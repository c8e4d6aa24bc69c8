/*
 * Runs a UDP gateway for tests on a thread of its own. start binds the socket, spawns the serve
 * coroutine on a one-thread io_context and starts a thread that runs it. serve hands each datagram
 * to handle, which picks a case by the first byte and keeps one GatewaySession per peer endpoint.
 * Each outcome goes into Observed under a mutex, and a condition variable announces it, so test
 * threads can copy it with observed or block in the wait_for methods. Outside calls that touch the
 * socket (stop, only_from) are posted to the io_context, so only the gateway thread uses the
 * socket.
 */
#include "veltro/test_gateway/server.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "veltro/tunnel/datagram.h"

namespace veltro::test_gateway {

using asio::ip::udp;

// Holds what the gateway thread works on. sessions and the socket are used only on that thread,
// while observed is shared with callers and guarded by mutex.
struct TestGateway::State {
  State(Behaviour b, const GatewayIdentity& id) : behaviour(std::move(b)), identity(id) {}

  Behaviour behaviour;
  GatewayIdentity identity;
  asio::io_context io{1};
  // Optional so that start can create the socket on io after State is built, and can still return
  // an error if open or bind fails.
  std::optional<udp::socket> socket;
  std::thread thread;
  std::map<udp::endpoint, GatewaySession> sessions;  // only touched on the gateway's thread

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Observed observed;

  // Applies update under the lock, then notifies after the lock is released, so waiters in
  // wait_for_keepalives or wait_for_client_auths recheck their predicate against the new counts.
  template <typename F>
  void record(F&& update) {
    {
      std::lock_guard lock(mutex);
      update(observed);
    }
    changed.notify_all();
  }

  void record_error(const ProtocolError& e) {
    record([&](Observed& o) { o.errors.push_back(e.message()); });
  }

  // A failed send is recorded as an error in Observed rather than thrown, so one bad send never
  // ends serve.
  asio::awaitable<void> send(const udp::endpoint& peer, const Bytes& datagram) {
    auto [ec, n] = co_await socket->async_send_to(
        asio::buffer(datagram), peer, asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) record_error(ProtocolError::io(ec.message()));
  }

  // The first byte picks the datagram type and the rest is the payload: for {HELLO, 0xAA, 0xBB},
  // payload is {0xAA, 0xBB}. An empty datagram is ignored without being recorded.
  asio::awaitable<void> handle(const udp::endpoint& peer, ByteView datagram) {
    if (datagram.empty()) co_return;
    const ByteView payload = datagram.subspan(1);
    switch (datagram[0]) {
      case tunnel::DATAGRAM_CLIENT_HELLO: {
        record([](Observed& o) { ++o.client_hellos; });
        auto accepted = GatewaySession::accept(identity, behaviour, payload);
        if (!accepted) {
          record_error(accepted.error());
          co_return;
        }
        record([&](Observed& o) { o.hellos.push_back(accepted->session.client_hello()); });
        std::optional<Bytes> reply = std::move(accepted->reply);
        std::optional<Bytes> stray = std::move(accepted->stray);
        // A fresh hello from the same endpoint replaces any earlier session, so a client can
        // restart its handshake.
        sessions.insert_or_assign(peer, std::move(accepted->session));
        // The stray goes out ahead of the reply, and only when there is a reply to send.
        if (reply && stray) co_await send(peer, *stray);
        if (reply) co_await send(peer, *reply);
        co_return;
      }
      case tunnel::DATAGRAM_CLIENT_AUTH: {
        record([](Observed& o) { ++o.client_auths; });
        auto it = sessions.find(peer);
        if (it == sessions.end()) {
          record_error(ProtocolError::handshake("client auth without a hello"));
          co_return;
        }
        auto reply = it->second.finish(payload);
        if (!reply) {
          record_error(reply.error());
          co_return;
        }
        record([](Observed& o) { ++o.authenticated; });
        // Authentication is counted even when finish yields no reply datagram; in that case
        // nothing is sent.
        if (!*reply) co_return;
        if (auto stray = it->second.config_stray(**reply)) co_await send(peer, *stray);
        co_await send(peer, **reply);
        co_return;
      }
      case tunnel::DATAGRAM_CLIENT_PACKET: {
        auto it = sessions.find(peer);
        if (it == sessions.end()) {
          record_error(ProtocolError::handshake("packet without a session"));
          co_return;
        }
        auto opened = it->second.open(payload);
        if (!opened) {
          record_error(opened.error());
          co_return;
        }
        // Reads bytes 2 to 5 of the payload as a big-endian number, after open has accepted it:
        // bytes 00 00 01 02 give generation 258.
        const std::uint32_t generation = (std::uint32_t{payload[2]} << 24) |
                                         (std::uint32_t{payload[3]} << 16) |
                                         (std::uint32_t{payload[4]} << 8) | payload[5];
        if (opened->kind == tunnel::PacketKind::Keepalive) {
          record([&](Observed& o) {
            ++o.keepalives;
            o.keepalive_generations.push_back(generation);
            // This size counts the leading type byte as well as the payload.
            o.last_keepalive_datagram_size = datagram.size();
          });
        }
        co_return;
      }
      default:
        record_error(ProtocolError::handshake("unexpected datagram type"));
    }
  }

  // One buffer serves every receive, and handle is awaited before the next receive starts, so the
  // ByteView handed to it stays valid.
  asio::awaitable<void> serve() {
    Bytes buffer(tunnel::DATAGRAM_BUFFER_LEN);
    for (;;) {
      udp::endpoint peer;
      auto [ec, n] = co_await socket->async_receive_from(
          asio::buffer(buffer), peer, asio::experimental::as_tuple(asio::use_awaitable));
      // Closing the socket from stop aborts the pending receive; returning here leaves io with no
      // work, so io.run returns and the thread can be joined.
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      // Errors on an unconnected UDP socket (an ICMP report about an earlier send, say) concern
      // one peer, not the gateway: keep serving.
      if (ec) continue;
      co_await handle(peer, ByteView(buffer).first(n));
    }
  }
};

// Generates an identity when none is given. Any failure to open, bind or read the local endpoint
// is returned as an error before the thread starts.
ProtoResult<std::unique_ptr<TestGateway>> TestGateway::start(
    Behaviour behaviour, udp::endpoint listen, std::optional<GatewayIdentity> identity) {
  if (!identity) {
    auto generated = GatewayIdentity::generate();
    if (!generated) return std::unexpected(std::move(generated.error()));
    identity.emplace(std::move(*generated));
  }
  auto state = std::make_shared<State>(std::move(behaviour), *identity);
  asio::error_code ec;
  state->socket.emplace(state->io);
  state->socket->open(listen.protocol(), ec);
  if (!ec) state->socket->bind(listen, ec);
  if (ec) return std::unexpected(ProtocolError::io(ec.message()));
  // With port 0 in listen, this is where the port the system picked is learned.
  const udp::endpoint bound = state->socket->local_endpoint(ec);
  if (ec) return std::unexpected(ProtocolError::io(ec.message()));

  asio::co_spawn(state->io, state->serve(), asio::detached);
  // The thread holds a raw pointer; state_ keeps State alive, and stop joins the thread before the
  // destructor releases it.
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<TestGateway>(new TestGateway(std::move(*identity), state, bound));
}

TestGateway::TestGateway(GatewayIdentity identity, std::shared_ptr<State> state,
                         udp::endpoint endpoint)
    : identity_(std::move(identity)), state_(std::move(state)), endpoint_(endpoint) {}

TestGateway::~TestGateway() {
  stop();
}

// Can be called more than once: after the first join the thread is no longer joinable, and a
// second call returns at once.
void TestGateway::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  asio::post(state_->io, [s = state_.get()] {
    asio::error_code ignored;
    s->socket->close(ignored);
  });
  state_->thread.join();
}

bool TestGateway::only_from(const udp::endpoint& peer) {
  // On the gateway's thread, which alone touches the socket. (Connecting is the one way to turn
  // others away that keeps the port: dissolving the association again would give up a port the
  // system picked.)
  std::promise<bool> done;
  // done lives on this stack, and capturing it by reference works because get blocks until the
  // posted handler has set it.
  asio::post(state_->io, [&, s = state_.get()] {
    asio::error_code ec;
    s->socket->connect(peer, ec);
    done.set_value(!ec);
  });
  return done.get_future().get();
}

Bytes TestGateway::identity_public_key(VpnProfile profile) const {
  return identity_.public_key(profile);
}

// Returns a copy taken under the lock, so the caller can read it while the gateway keeps
// recording.
Observed TestGateway::observed() const {
  std::lock_guard lock(state_->mutex);
  return state_->observed;
}

// Returns false if limit passes before keepalives reaches count; the predicate is checked under
// the mutex after each notification.
bool TestGateway::wait_for_keepalives(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->observed.keepalives >= count; });
}

bool TestGateway::wait_for_client_auths(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->observed.client_auths >= count; });
}

}  // namespace veltro::test_gateway
