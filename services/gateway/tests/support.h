// Runs coroutines to completion on a private io_context, for tests.
#pragma once

#include <exception>
#include <optional>
#include <utility>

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

}  // namespace veltro::gateway
