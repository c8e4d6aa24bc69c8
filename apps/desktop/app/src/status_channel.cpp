#include "veltro/desktop/status_channel.h"

#include <asio/this_coro.hpp>

namespace veltro::desktop {

StatusSender::StatusSender(VpnStatus initial) : shared_(std::make_shared<detail::StatusShared>()) {
  shared_->record = std::move(initial);
}

StatusSender::~StatusSender() {
  std::vector<std::shared_ptr<WakeSlot>> woken;
  {
    std::lock_guard lock(shared_->notify_mutex);
    shared_->closed = true;
    woken = shared_->waiters.take();
  }
  WaiterList::wake_all(woken);
}

VpnStatus StatusSender::snapshot() const {
  std::shared_lock lock(shared_->record_mutex);
  return shared_->record;
}

void StatusSender::replace(VpnStatus status) const {
  std::vector<std::shared_ptr<WakeSlot>> woken;
  {
    std::unique_lock lock(shared_->record_mutex);
    std::swap(shared_->record, status);
    woken = advance_locked();
  }
  WaiterList::wake_all(woken);
  // `status` now holds the previous record and is released here, outside the lock.
}

std::vector<std::shared_ptr<WakeSlot>> StatusSender::advance_locked() const {
  std::lock_guard lock(shared_->notify_mutex);
  ++shared_->version;
  return shared_->waiters.take();
}

std::uint64_t StatusSender::version() const {
  std::lock_guard lock(shared_->notify_mutex);
  return shared_->version;
}

StatusReceiver StatusSender::subscribe() const {
  std::lock_guard lock(shared_->notify_mutex);
  return StatusReceiver(shared_, shared_->version);
}

StatusReceiver::StatusReceiver(std::shared_ptr<detail::StatusShared> shared, std::uint64_t seen)
    : shared_(std::move(shared)), seen_(seen) {
  shared_->receivers.fetch_add(1);
}

StatusReceiver::StatusReceiver(StatusReceiver&& other) noexcept
    : shared_(std::move(other.shared_)), seen_(other.seen_) {}

StatusReceiver& StatusReceiver::operator=(StatusReceiver&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->receivers.fetch_sub(1);
    shared_ = std::move(other.shared_);
    seen_ = other.seen_;
  }
  return *this;
}

StatusReceiver::~StatusReceiver() {
  if (shared_) shared_->receivers.fetch_sub(1);
}

asio::awaitable<bool> StatusReceiver::changed() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto slot = std::make_shared<WakeSlot>(executor);
    {
      std::lock_guard lock(shared_->notify_mutex);
      if (shared_->version != seen_) {
        seen_ = shared_->version;
        co_return true;
      }
      if (shared_->closed) co_return false;
      shared_->waiters.add(slot);
    }
    co_await slot->wait();
  }
}

VpnStatus StatusReceiver::current() const {
  std::shared_lock lock(shared_->record_mutex);
  return shared_->record;
}

}  // namespace veltro::desktop
