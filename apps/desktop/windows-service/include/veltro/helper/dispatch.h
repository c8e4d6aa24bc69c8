// The authorization gate and request dispatcher: one request in, the host changes or their undo,
// one response out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "veltro/helper/adapter.h"
#include "veltro/helper/protocol.h"
#include "veltro/helper/winnet.h"

namespace veltro::helper {

// What the helper has granted and applied, the last parameters and the adapter slot, together
// with where its tools and adapters come from. `applied` is always contained in `authorized`.
struct HelperState {
  HelperState(HostTools host_tools, std::shared_ptr<AdapterFactory> adapter_factory)
      : tools(std::move(host_tools)), adapters(std::move(adapter_factory)) {}

  std::optional<TunnelParams> params;  // stored, replaced and dropped; never read
  PrivilegeScope authorized;
  PrivilegeScope applied;
  AdapterSlot adapter;

  HostTools tools;
  std::shared_ptr<AdapterFactory> adapters;
};

// Handles one request; every failure becomes a "failed" response. The caller holds the state's
// lock for the whole call, child processes included.
HelperResponse dispatch_request(HelperRequest request, HelperState& state);

// The helper state behind its one mutex, shared by the connections of one server run.
class SharedHelperState {
 public:
  SharedHelperState(HostTools tools, std::shared_ptr<AdapterFactory> adapters)
      : state_(std::move(tools), std::move(adapters)) {}

  // Locks the state for the whole request and dispatches it.
  HelperResponse dispatch(HelperRequest request) {
    std::lock_guard lock(mutex_);
    return dispatch_request(std::move(request), state_);
  }

  // Runs `f` with the state locked (for inspection).
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  std::mutex mutex_;
  HelperState state_;
};

}  // namespace veltro::helper
