/*
 * Implements the in-memory adapter factory, with the factory and every adapter it hands out
 * sharing one `Shared` block through a shared_ptr. Each `create` first takes a queued failure if
 * there is one; otherwise it gives out the next id, lists the adapter as open and journals it.
 * Dropping an adapter handle removes that adapter from the open list and journals its close. One
 * mutex guards all shared state, and `record` runs the `on_event` callback while that mutex is
 * held, so the callback must not call `journal()` or `open_adapters()`.
 */
#include <algorithm>

#include <fmt/format.h>

#include "fake_adapter.h"
#include "veltro/helper/plan.h"

namespace veltro::helper {

// Holds its own reference to `Shared`, so the open list and journal stay alive for as long as any
// adapter does, even after the factory is gone.
class FakeAdapterFactory::Adapter : public TunnelAdapter {
 public:
  Adapter(std::shared_ptr<Shared> shared, int id, std::string name)
      : shared_(std::move(shared)), id_(id), name_(std::move(name)) {}
  // Releasing the handle is the close: the entry is found by id, so other adapters with the same
  // name stay listed.
  ~Adapter() override {
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->open, [&](const Open& o) { return o.id == id_; });
    shared_->record(fmt::format("adapter close #{}", id_));
  }
  std::string_view name() const override { return name_; }

 private:
  std::shared_ptr<Shared> shared_;
  int id_;
  std::string name_;
};

// Every caller here already holds the mutex, so journal order matches event order across threads.
void FakeAdapterFactory::Shared::record(std::string line) {
  journal.push_back(line);
  if (on_event) on_event(line);
}

FakeAdapterFactory::FakeAdapterFactory(std::function<void(const std::string&)> on_event)
    : shared_(std::make_shared<Shared>()) {
  shared_->on_event = std::move(on_event);
}

// Queued failures are used in FIFO order and use up no id: after `fail_next("x")`, the first
// create fails and the next one is still #1.
Result<AdapterHandle> FakeAdapterFactory::create(const AdapterSettings& settings) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->failures.empty()) {
    auto message = std::move(shared_->failures.front());
    shared_->failures.pop_front();
    shared_->record(fmt::format("adapter create failed: {}", message));
    return fail("{}", message);
  }
  int id = shared_->next_id++;
  shared_->open.push_back(Open{id, settings});
  shared_->record(fmt::format("adapter create #{} {} {}/{} mtu {}", id, settings.name,
                              to_string(Ipv4{settings.address}), settings.prefix_len,
                              settings.mtu));
  return std::make_unique<Adapter>(shared_, id, settings.name);
}

// A `times` of zero or less queues nothing.
void FakeAdapterFactory::fail_next(std::string message, int times) {
  std::lock_guard lock(shared_->mutex);
  for (int i = 0; i < times; ++i) shared_->failures.push_back(message);
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep creating
// and closing adapters.
std::vector<std::string> FakeAdapterFactory::journal() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->journal;
}

std::vector<FakeAdapterFactory::Open> FakeAdapterFactory::open_adapters() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

}  // namespace veltro::helper
