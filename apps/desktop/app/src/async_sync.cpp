/*
 * Coroutine synchronisation for the asio runtime, built on one primitive: a WakeSlot, a timer that
 * wake() cancels. Notifier, Event and AsyncMutexCore each keep their state under a plain mutex. A
 * waiter creates a slot, checks the state and registers the slot under that mutex, then waits
 * outside it. A setter changes the state, takes the registered slots under the mutex and wakes
 * them after releasing it. WaiterList holds slots weakly, so it keeps no abandoned waiter alive.
 */
#include "veltro/desktop/async_sync.h"

#include <algorithm>

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace veltro::desktop {

// ---- WakeSlot -------------------------------------------------------------------------------

void WakeSlot::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  // Cancelling makes a started wait complete with operation_aborted; a wait not yet started sees
  // woken_ instead.
  timer_.cancel();
}

bool WakeSlot::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

asio::awaitable<bool> WakeSlot::wait(std::optional<SteadyClock::time_point> deadline) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The wait is started under the slot's mutex, so a wake() on another thread either comes
  // before (and the wait ends at once) or cancels the started wait; it cannot slip in between.
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        if (woken_) {
          // Already woken: an immediate expiry lets the wait finish at once with no error.
          timer_.expires_at(SteadyClock::now());
        } else if (deadline) {
          timer_.expires_at(*deadline);
        } else {
          timer_.expires_at(SteadyClock::time_point::max());
        }
        timer_.async_wait(std::move(handler));
      },
      token);
  {
    std::lock_guard lock(mutex_);
    // Being woken wins over however the timer ended, including the abort that the wake itself
    // caused.
    if (woken_) co_return true;
  }
  // An abort without a wake propagates as cancellation; an ordinary expiry means the deadline
  // passed, hence false.
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  co_return false;
}

// ---- WaiterList -----------------------------------------------------------------------------

void WaiterList::add(const std::shared_ptr<WakeSlot>& slot) {
  // Pruning here keeps the list from growing with slots whose waiters have gone.
  std::erase_if(slots_, [](const std::weak_ptr<WakeSlot>& w) { return w.expired(); });
  slots_.push_back(slot);
}

std::vector<std::shared_ptr<WakeSlot>> WaiterList::take() {
  std::vector<std::shared_ptr<WakeSlot>> out;
  out.reserve(slots_.size());
  for (auto& w : slots_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  slots_.clear();
  return out;
}

void WaiterList::wake_all(const std::vector<std::shared_ptr<WakeSlot>>& slots) {
  for (const auto& s : slots) s->wake();
}

// ---- Notifier -------------------------------------------------------------------------------

void Notifier::notify_one() {
  std::vector<std::shared_ptr<WakeSlot>> woken;
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
    woken = waiters_.take();
  }
  WaiterList::wake_all(woken);
}

bool Notifier::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(stored_, false);
}

bool Notifier::pending() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

asio::awaitable<void> Notifier::notified() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto slot = std::make_shared<WakeSlot>(executor);
    {
      std::lock_guard lock(mutex_);
      // The stored notification is consumed, so one notify_one releases one call; after a wake the
      // loop checks again, since another waiter may have taken it first.
      if (std::exchange(stored_, false)) co_return;
      waiters_.add(slot);
    }
    co_await slot->wait();
  }
}

asio::awaitable<bool> Notifier::wait_until(SteadyClock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<WakeSlot>(executor);
  {
    std::lock_guard lock(mutex_);
    if (stored_) co_return true;
    waiters_.add(slot);
  }
  co_await slot->wait(deadline);
  // Unlike notified(), the notification is reported but left stored; false means the deadline
  // passed with none.
  co_return pending();
}

// ---- Event ----------------------------------------------------------------------------------

void Event::set() {
  std::vector<std::shared_ptr<WakeSlot>> woken;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    woken = waiters_.take();
  }
  WaiterList::wake_all(woken);
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> Event::wait() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto slot = std::make_shared<WakeSlot>(executor);
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return;
      waiters_.add(slot);
    }
    co_await slot->wait();
  }
}

// ---- AsyncMutexCore -------------------------------------------------------------------------

asio::awaitable<void> AsyncMutexCore::lock() {
  const auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<WakeSlot>(executor);
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    // Waiters are queued in arrival order, and unlock() hands the mutex to the front one.
    queue_.push_back(slot);
  }
  try {
    co_await slot->wait();  // returns only when woken, that is, when ownership was handed over
  } catch (...) {
    // Cancelled before ownership arrived: leave the queue. If ownership arrived meanwhile, hand
    // it on, so that a cancelled waiter never keeps the mutex.
    bool owned = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(queue_.begin(), queue_.end(), slot);
      if (it != queue_.end()) {
        queue_.erase(it);
      } else {
        // Not in the queue means unlock() already popped this slot and passed ownership to it.
        owned = true;
      }
    }
    if (owned) unlock();
    throw;
  }
}

bool AsyncMutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutexCore::unlock() {
  std::shared_ptr<WakeSlot> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  // Example: A holds the mutex while B and C queue; A's unlock wakes B with locked_ still true, so
  // C keeps waiting.
  next->wake();  // the mutex stays locked: it now belongs to `next`
}

// ---- TaskHandle -----------------------------------------------------------------------------

asio::awaitable<void> TaskHandle::join() const {
  // With no done event the handle has nothing to wait for and returns at once.
  if (done_) co_await done_->wait();
}

}  // namespace veltro::desktop
