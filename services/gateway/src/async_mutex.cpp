#include "veltro/gateway/async_mutex.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace veltro::gateway {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  while (!try_lock()) {
    // Held elsewhere for a moment: let other work (the holder among it) run, then retry.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return Guard(*this);
}

}  // namespace veltro::gateway
