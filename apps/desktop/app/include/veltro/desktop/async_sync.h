// Small coroutine synchronisation primitives built from a mutex and Asio timers: a wake slot, a
// FIFO asynchronous mutex, a notifier that stores one notification, a set-once event and the
// handle of a spawned task.
//
// None of them uses an Asio channel: a channel receive that loses a race (the losing side of
// `||`) is cancelled and, in Asio 1.22, takes a stored value down with it. Here a wait never
// consumes anything: a woken waiter takes what it waited for in its own code, after the wait, so
// a cancelled or discarded wait loses nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

namespace veltro::desktop {

using SteadyClock = std::chrono::steady_clock;

// One waiter's wake-up: a timer that the waker cancels. The timer is only touched under the slot's
// mutex, so wake() may be called from any thread while the waiter is suspended.
class WakeSlot {
 public:
  explicit WakeSlot(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Marks the slot woken and ends a wait that is in progress (or the next one, at once).
  void wake();
  bool woken() const;

  // Suspends until wake() or the deadline, whichever comes first; true when woken. A cancelled
  // wait that was not woken throws asio::system_error(operation_aborted).
  asio::awaitable<bool> wait(std::optional<SteadyClock::time_point> deadline = std::nullopt);

 private:
  mutable std::mutex mutex_;
  bool woken_ = false;
  asio::steady_timer timer_;
};

// Waiters registered with a waker, pruned of the ones that have gone away.
class WaiterList {
 public:
  void add(const std::shared_ptr<WakeSlot>& slot);
  // Takes every registered waiter; the caller wakes them once its own locks are released.
  std::vector<std::shared_ptr<WakeSlot>> take();
  static void wake_all(const std::vector<std::shared_ptr<WakeSlot>>& slots);

 private:
  std::vector<std::weak_ptr<WakeSlot>> slots_;
};

// Holds at most one stored notification. notify_one() stores it and wakes a waiter; a waiter
// takes it. A notification sent while nobody waits stays stored until it is taken.
class Notifier {
 public:
  void notify_one();
  // Takes the stored notification; false when none is stored.
  bool try_take();
  bool pending() const;

  // Waits for a notification and takes it. Not for the losing side of a race: a wait that is
  // cancelled just after it took the notification would lose it. Race wait_until() instead and
  // take with try_take() once the race is decided.
  asio::awaitable<void> notified();
  // Waits until a notification is stored or the deadline passes, without taking it; returns
  // pending(). A discarded or cancelled wait therefore never loses the notification.
  asio::awaitable<bool> wait_until(SteadyClock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  bool stored_ = false;
  WaiterList waiters_;
};

// Set once, never reset; every wait after set() returns at once.
class Event {
 public:
  void set();
  bool is_set() const;
  asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  WaiterList waiters_;
};

// An asynchronous mutex that serves waiters first come, first served. Ownership passes directly
// from the unlocking holder to the first waiter.
class AsyncMutexCore {
 public:
  asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<WakeSlot>> queue_;
};

template <typename T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Unlocks before the guard goes out of scope.
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  asio::awaitable<Guard> lock() {
    co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  AsyncMutexCore core_;
  T value_{};
};

// The handle of a spawned task: waiting on it waits for the task's end, whatever the outcome;
// dropping it lets the task run on.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<Event> done) : done_(std::move(done)) {}

  bool valid() const { return done_ != nullptr; }
  bool finished() const { return done_ == nullptr || done_->is_set(); }
  asio::awaitable<void> join() const;

 private:
  std::shared_ptr<Event> done_;
};

// Starts `task` on `executor`. An exception that escapes the task ends it like a return.
template <typename Executor>
TaskHandle spawn_task(Executor executor, asio::awaitable<void> task) {
  auto done = std::make_shared<Event>();
  asio::co_spawn(std::move(executor), std::move(task), [done](std::exception_ptr) { done->set(); });
  return TaskHandle(done);
}

}  // namespace veltro::desktop
