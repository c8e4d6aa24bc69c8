// The status channel: a single-value broadcast of the current VpnStatus.
//
// One record behind a blocking reader-writer lock, a version that every write advances (also a
// write that changes nothing), and the readers that wait for a change. Readers always copy the
// whole record; nobody keeps a reference into the channel. The sending side closes the channel
// when it is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "veltro/desktop/async_sync.h"
#include "veltro/desktop/model.h"

namespace veltro::desktop {

namespace detail {
struct StatusShared {
  mutable std::shared_mutex record_mutex;
  VpnStatus record;

  std::mutex notify_mutex;  // taken after record_mutex, never before
  std::uint64_t version = 0;
  bool closed = false;
  WaiterList waiters;

  std::atomic<std::size_t> receivers{0};
};
}  // namespace detail

class StatusReceiver;

// The sending side. It is a handle to shared state: writing does not change the handle, so the
// writers are const members.
class StatusSender {
 public:
  explicit StatusSender(VpnStatus initial);
  ~StatusSender();  // closes the channel and wakes every waiting reader
  StatusSender(const StatusSender&) = delete;
  StatusSender& operator=(const StatusSender&) = delete;

  // A complete copy of the current record. Changes no reader's remembered version.
  VpnStatus snapshot() const;
  // Reads one field under the shared lock.
  template <typename F>
  auto read(F&& f) const -> std::invoke_result_t<F, const VpnStatus&> {
    std::shared_lock lock(shared_->record_mutex);
    return std::forward<F>(f)(std::as_const(shared_->record));
  }

  // Replacing write: swaps in a whole record; the previous one is released after the lock.
  void replace(VpnStatus status) const;
  // Modifying write: runs `change` on the stored record in place.
  template <typename F>
  void modify(F&& change) const {
    std::vector<std::shared_ptr<WakeSlot>> woken;
    {
      std::unique_lock lock(shared_->record_mutex);
      std::forward<F>(change)(shared_->record);
      woken = advance_locked();
    }
    WaiterList::wake_all(woken);
  }

  std::uint64_t version() const;
  std::size_t receiver_count() const { return shared_->receivers.load(); }

  // A reader whose remembered version is the current one.
  StatusReceiver subscribe() const;

 private:
  // Under the record's exclusive lock: advances the version and takes the waiters to wake.
  std::vector<std::shared_ptr<WakeSlot>> advance_locked() const;

  std::shared_ptr<detail::StatusShared> shared_;
};

class StatusReceiver {
 public:
  StatusReceiver(StatusReceiver&& other) noexcept;
  StatusReceiver& operator=(StatusReceiver&& other) noexcept;
  StatusReceiver(const StatusReceiver&) = delete;
  StatusReceiver& operator=(const StatusReceiver&) = delete;
  ~StatusReceiver();

  // Waits for a change: returns true at once when the channel's version differs from the one
  // remembered (and remembers it), false when it does not and the sending side is gone; otherwise
  // sleeps until a write and tests again. Any number of writes count as one change.
  asio::awaitable<bool> changed();
  // A complete copy of the current record.
  VpnStatus current() const;
  std::uint64_t seen_version() const { return seen_; }

 private:
  friend class StatusSender;
  StatusReceiver(std::shared_ptr<detail::StatusShared> shared, std::uint64_t seen);

  std::shared_ptr<detail::StatusShared> shared_;
  std::uint64_t seen_ = 0;
};

}  // namespace veltro::desktop
