/*
 * Keeps a process-wide list of running transfers so that the end of the program can cancel them.
 * start registers an Entry under the registry's mutex unless stop_transfers has already set
 * `ending`. The returned RunningTransfer owns that Entry and unregisters it in its destructor.
 * stop_transfers sets `ending` for good, then marks and cancels each entry under the same mutex.
 */
#include "transfers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "veltro/updater/lifetime.h"

namespace veltro::updater::detail {

struct RunningTransfer::Entry {
  std::function<void()> cancel;
  std::atomic<bool> stopped{false};
};

namespace {

struct Registry {
  // Never destroyed: a transfer on a thread that nobody waits for may still end while the process
  // ends.
  static Registry& get() {
    static Registry* const registry = new Registry();
    return *registry;
  }
  std::mutex mutex;
  std::vector<RunningTransfer::Entry*> running;
  bool ending = false;
};

}  // namespace

Result<RunningTransfer> RunningTransfer::start(std::function<void()> cancel) {
  auto entry = std::make_unique<Entry>();
  entry->cancel = std::move(cancel);
  Registry& registry = Registry::get();
  std::lock_guard lock(registry.mutex);
  // This is tested under the lock stop_transfers takes, so a transfer is either registered in time
  // to be cancelled or refused here.
  if (registry.ending) return fail("{}", kProgramEnding);
  registry.running.push_back(entry.get());
  return RunningTransfer(std::move(entry));
}

RunningTransfer::RunningTransfer(std::unique_ptr<Entry> entry) : entry_(std::move(entry)) {}

RunningTransfer::RunningTransfer(RunningTransfer&&) noexcept = default;

RunningTransfer::~RunningTransfer() {
  if (entry_ == nullptr) return;
  Registry& registry = Registry::get();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.running, entry_.get());
}

bool RunningTransfer::stopped() const {
  return entry_ != nullptr && entry_->stopped.load();
}

void stop_transfers() {
  Registry& registry = Registry::get();
  std::lock_guard lock(registry.mutex);
  registry.ending = true;
  for (RunningTransfer::Entry* entry : registry.running) {
    // exchange lets each cancel run once, even if stop_transfers is called again.
    if (entry->stopped.exchange(true)) continue;
    if (entry->cancel) entry->cancel();
  }
}

bool transfers_stopped() {
  Registry& registry = Registry::get();
  std::lock_guard lock(registry.mutex);
  return registry.ending;
}

}  // namespace veltro::updater::detail
