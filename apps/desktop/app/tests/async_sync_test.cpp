#include "veltro/desktop/async_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "test_support.h"
#if !defined(_WIN32)
#include "thread_limit.h"
#endif

namespace veltro::desktop {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::run;

asio::awaitable<void> expire_now() {
  asio::steady_timer t(co_await asio::this_coro::executor, SteadyClock::now());
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, SteadyClock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// ---- Notifier: the one stored notification --------------------------------------------------

TEST(Notifier, NotificationSentBeforeTheWaitIsStored) {
  Runtime rt(2);
  Notifier n;
  n.notify_one();
  run(rt, n.notified());  // completes at once
  EXPECT_FALSE(n.pending());
}

TEST(Notifier, StoresAtMostOne) {
  Runtime rt(2);
  Notifier n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
  EXPECT_FALSE(run(rt, n.wait_until(SteadyClock::now())));
}

TEST(Notifier, WaitUntilLeavesTheNotificationStored) {
  Runtime rt(2);
  Notifier n;
  n.notify_one();
  EXPECT_TRUE(run(rt, n.wait_until(SteadyClock::time_point::max())));
  EXPECT_TRUE(run(rt, n.wait_until(SteadyClock::time_point::max())));
  EXPECT_TRUE(n.try_take());
}

TEST(Notifier, WakesAWaiterOnAnotherThread) {
  Runtime rt(2);
  Notifier n;
  std::atomic<bool> started{false};
  auto waiter = [&]() -> asio::awaitable<bool> {
    started = true;
    co_return co_await n.wait_until(SteadyClock::time_point::max());
  };
  auto future = asio::co_spawn(rt.executor(), waiter(), asio::use_future);
  while (!started) std::this_thread::yield();
  n.notify_one();
  EXPECT_TRUE(testing::finish(std::move(future)));
}

// The regression that matters: a wait that loses a race (and is cancelled) must not take the
// stored notification down with it, whichever side wins and whenever the notification lands.
TEST(Notifier, RacedWaitNeverLosesTheNotification) {
  Runtime rt(4);
  for (int round = 0; round < 300; ++round) {
    Notifier n;
    auto race = [&]() -> asio::awaitable<void> {
      co_await (n.wait_until(SteadyClock::time_point::max()) || expire_now());
    };
    // `||` cancels the losing branch through its cancellation slot, which is only safe when the
    // branches cannot run at the same time: the race runs on a strand.
    auto future = asio::co_spawn(asio::make_strand(rt.executor()), race(), asio::use_future);
    n.notify_one();  // before, during or after the race
    testing::finish(std::move(future));
    ASSERT_TRUE(n.try_take()) << "round " << round;
  }
}

TEST(Notifier, CancelledWaitBeforeANotificationKeepsTheNextOne) {
  Runtime rt(2);
  Notifier n;
  testing::finish(asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&]() -> asio::awaitable<void> {
        co_await (n.wait_until(SteadyClock::time_point::max()) || expire_now());
      }(),
      asio::use_future));
  n.notify_one();
  EXPECT_TRUE(run(rt, n.wait_until(SteadyClock::time_point::max())));
  run(rt, n.notified());
  EXPECT_FALSE(n.pending());
}

// ---- AsyncMutex -----------------------------------------------------------------------------

TEST(AsyncMutex, ServesWaitersFirstComeFirstServed) {
  Runtime rt(1);  // one thread: the waiters queue in the order they were started
  AsyncMutex<std::vector<int>> m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  // Parameters, not captures: the coroutine outlives the lambda object.
  auto append = [](AsyncMutex<std::vector<int>>* mutex, int i) -> asio::awaitable<void> {
    auto g = co_await mutex->lock();
    g->push_back(i);
  };
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.push_back(asio::co_spawn(rt.executor(), append(&m, i), asio::use_future));
  }
  // Let every waiter reach the queue: one more task on the same single thread runs after them.
  run(rt, []() -> asio::awaitable<void> { co_return; }());
  first->release();
  for (auto& w : waiters) testing::finish(std::move(w));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, CancelledWaiterDoesNotKeepTheMutex) {
  Runtime rt(2);
  AsyncMutex<int> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  testing::finish(asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&]() -> asio::awaitable<void> {
        auto r = co_await ([&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }() ||
                                        expire_now());
        EXPECT_EQ(r.index(), 1U);
      }(),
      asio::use_future));
  held->release();
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt(4);
  AsyncMutex<long> m;
  auto count = [](AsyncMutex<long>* mutex) -> asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      auto g = co_await mutex->lock();
      const long v = *g;
      co_await expire_now();  // a wait while holding it
      *g = v + 1;
    }
  };
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(asio::co_spawn(rt.executor(), count(&m), asio::use_future));
  }
  for (auto& w : workers) testing::finish(std::move(w));
  EXPECT_EQ(**m.try_lock(), 2000);
}

// ---- TaskHandle -----------------------------------------------------------------------------

TEST(TaskHandle, JoinWaitsForTheEndWhateverTheOutcome) {
  Runtime rt(2);
  Notifier go;
  std::atomic<bool> ended{false};
  auto body = [](Notifier* start, std::atomic<bool>* flag) -> asio::awaitable<void> {
    co_await start->notified();
    *flag = true;
  };
  TaskHandle task = spawn_task(rt.executor(), body(&go, &ended));
  EXPECT_FALSE(task.finished());
  go.notify_one();
  run(rt, task.join());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task.finished());
  run(rt, task.join());  // again, at once

  auto boom = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  TaskHandle failing = spawn_task(rt.executor(), boom());
  run(rt, failing.join());
  EXPECT_TRUE(failing.finished());
}

TEST(Runtime, ShutdownDestroysSuspendedWorkAndJoins) {
  auto rt = std::make_unique<Runtime>(3);
  EXPECT_EQ(rt->thread_count(), 3U);
  asio::co_spawn(rt->executor(), never(), [](std::exception_ptr) {});
  rt->shutdown();
  rt->shutdown();
  rt.reset();
  auto process = process_runtime();
  ASSERT_TRUE(process) << process.error().chain();
  EXPECT_GE((*process)->thread_count(), 1U);
}

#if !defined(_WIN32)
// A service of an io_context that writes a byte to `fd` when the io_context destroys it.
class DestroyedWitness : public asio::execution_context::service {
 public:
  using key_type = DestroyedWitness;
  static inline asio::execution_context::id id;

  DestroyedWitness(asio::execution_context& context, int fd) : service(context), fd_(fd) {}
  ~DestroyedWitness() override {
    const char destroyed = 'x';
    (void)::write(fd_, &destroyed, 1);
  }
  void shutdown() override {}

 private:
  int fd_;
};

// The process-wide runtime is stopped when the program ends, but never destroyed: a detached
// thread (an update download) may still reach its io_context while the process ends.
TEST(Runtime, TheProcessRuntimeOutlivesTheProgramsEnd) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not start threads in a forked child";
#endif
  // The child is forked: the runtime it starts must be its own, with no other thread about.
  if (testing::own_thread_count() != 1 || process_runtime_started()) {
    GTEST_SKIP() << "other tests' threads are running: run this test alone (ctest does)";
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    auto runtime = process_runtime();
    if (!runtime) ::_exit(2);
    asio::make_service<DestroyedWitness>((*runtime)->context(), ends[1]);
    shutdown_process_runtime();
    std::exit(0);  // the program's end: exit handlers and static destructors run
  }
  ::close(ends[1]);
  char got = 0;
  ssize_t n = 0;
  while ((n = ::read(ends[0], &got, 1)) < 0 && errno == EINTR) {
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(n, 0) << "the process runtime's io_context was destroyed as the program ended";
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

// A worker the system refuses is an error value: the workers already started are stopped and
// joined (a joinable thread destroyed during the unwinding would abort), and the process-wide
// runtime reports the error and stays unstarted, to be tried again.
TEST(Runtime, WorkersTheSystemRefusesAreAnErrorNotAnAbort) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer needs threads of its own in the child";
#endif
  // The child is forked: a lock that a thread of an earlier test held at that moment (the
  // sanitizer's allocator, a runtime's queue) stays taken in it for good, and the child hangs.
  // ctest runs each test in a process of its own, where this one has no other thread.
  if (testing::own_thread_count() != 1) {
    GTEST_SKIP() << "other tests' threads are running: run this test alone (ctest does)";
  }
  const int code = testing::in_child_with_thread_limit(1, [] {
    // One worker may start, the second is refused.
    auto started = Runtime::start(2);
    if (started) return 10;
    if (!started.error().message().starts_with("unable to start the asynchronous runtime: ")) {
      return 11;
    }
    // No worker at all now. (A whole-program run of this file may have started the process's
    // runtime in an earlier test; the child then inherits it.)
    if (!testing::limit_new_threads(0)) return testing::kThreadLimitUnavailable;
    for (int attempt = 0; attempt < 2 && !process_runtime_started(); ++attempt) {
      if (process_runtime()) return 12;
      if (process_runtime_started()) return 13;
    }
    return 0;
  });
  if (code == testing::kThreadLimitUnavailable) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, 0);
}
#endif

}  // namespace
}  // namespace veltro::desktop
