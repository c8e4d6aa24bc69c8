// An in-memory adapter factory for tests: it records every creation and release, can be told to
// fail, and reports which adapters are open.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltro/helper/adapter.h"

namespace veltro::helper {

class FakeAdapterFactory : public AdapterFactory {
 public:
  // One open adapter: its number (1, 2, ... in creation order) and settings.
  struct Open {
    int id = 0;
    AdapterSettings settings;
  };

  // `on_event` receives "adapter create #1 veltro0 10.8.0.2/24 mtu 1400" and "adapter close #1"
  // as they happen (tests use it to put adapter events on the host's timeline).
  explicit FakeAdapterFactory(std::function<void(const std::string&)> on_event = {});

  Result<AdapterHandle> create(const AdapterSettings& settings) override;

  // The next `times` creations fail with `message`.
  void fail_next(std::string message, int times = 1);

  // Every creation and close so far, in order.
  std::vector<std::string> journal() const;
  // The adapters that exist now, oldest first.
  std::vector<Open> open_adapters() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    int next_id = 1;
    std::vector<std::string> journal;
    std::vector<Open> open;
    std::deque<std::string> failures;
    std::function<void(const std::string&)> on_event;
    void record(std::string line);
  };
  class Adapter;
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltro::helper
