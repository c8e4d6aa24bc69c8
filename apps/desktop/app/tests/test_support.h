// Helpers for the backend's tests: run a coroutine to its end on a runtime, and wait for a status
// by watching the channel's versions (no sleeping, no timing assertions).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "veltro/desktop/app_state.h"
#include "veltro/desktop/runtime.h"

namespace veltro::desktop::testing {

// A safety net against a hang, far beyond anything a passing run needs; never a measurement.
inline constexpr std::chrono::seconds kHangLimit{120};

// The outcome of a task started on a runtime (or a thread), waited for up to the hang limit: a
// task that hangs ends the test program with a failure naming the test, where an unbounded wait
// would leave it to the test runner's time-out, with no word of which test hung.
template <typename T>
T finish(std::future<T> future) {
  if (future.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a coroutine did not finish";
    std::abort();
  }
  return future.get();
}

template <typename T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return finish(asio::co_spawn(rt.executor(), std::move(task), asio::use_future));
}

// Waits until the current status satisfies `done`, waking only on status writes.
inline asio::awaitable<VpnStatus> until_status(AppState state,
                                               std::function<bool(const VpnStatus&)> done) {
  StatusReceiver rx = state.status_tx->subscribe();
  for (;;) {
    VpnStatus s = rx.current();
    if (done(s)) co_return s;
    const bool changed = co_await rx.changed();
    if (!changed) co_return s;
  }
}

inline VpnStatus wait_status(Runtime& rt, const AppState& state,
                             std::function<bool(const VpnStatus&)> done) {
  return run(rt, until_status(state, std::move(done)));
}

inline std::function<bool(const VpnStatus&)> phase_is(VpnPhase phase) {
  return [phase](const VpnStatus& s) { return s.phase == phase; };
}

}  // namespace veltro::desktop::testing
