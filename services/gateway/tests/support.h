// Runs coroutines to completion on a private io_context, for tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#ifdef __linux__
#include <poll.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace veltro::gateway {

class IoFixture {
 protected:
  // Runs `work` and everything it starts until the context runs out of work; exceptions escape.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io_, store(std::move(work), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  asio::io_context io_{1};

 private:
  template <typename T>
  static asio::awaitable<void> store(asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
  }
};

// Waits until the system holds an error for `socket` (an ICMP refusal that came back, say), and
// says whether it does. Where the system cannot be asked, it gives the refusal a moment and says
// yes; the test then learns from the receive whether it came.
inline bool wait_for_socket_error(int socket) {
#ifdef __linux__
  pollfd pending{socket, 0, 0};  // a pending socket error is always reported
  return ::poll(&pending, 1, 60'000) == 1 && (pending.revents & POLLERR) != 0;
#else
  (void)socket;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
#endif
}

}  // namespace veltro::gateway
