// A mutex for coroutines: waiting for it yields to the executor instead of blocking the thread.
// It is meant for short critical sections that never wait inside (one seal, one read); a waiter
// retries after letting other work run.
#pragma once

#include <atomic>

#include <asio/awaitable.hpp>

namespace veltro::gateway {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& other) noexcept : m_(other.m_) { other.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

  // Completes once the mutex is held; the guard releases it.
  asio::awaitable<Guard> lock();

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace veltro::gateway
