// The transfers running in the process, so that the end of the program can stop them: a thread
// blocked on a server would otherwise keep it waiting for as long as the server likes.
#pragma once

#include <functional>
#include <memory>

#include "veltro/base/result.h"

namespace veltro::updater::detail {

class RunningTransfer {
 public:
  // Registers `cancel`, which stop_transfers() calls once, on its own thread, to make the
  // transfer's current wait end now. Fails with kProgramEnding once stop_transfers() has run.
  static Result<RunningTransfer> start(std::function<void()> cancel);
  RunningTransfer(RunningTransfer&&) noexcept;
  RunningTransfer& operator=(RunningTransfer&&) = delete;
  // From here on `cancel` is never called, nor running: whatever it touches may go.
  ~RunningTransfer();

  // Whether stop_transfers() asked this transfer to stop.
  bool stopped() const;

  struct Entry;

 private:
  explicit RunningTransfer(std::unique_ptr<Entry> entry);
  std::unique_ptr<Entry> entry_;
};

// Asks every running transfer to stop (each `cancel` runs under the registry's lock, so no
// transfer can end and free what it touches meanwhile) and refuses every later one.
void stop_transfers();
// Whether stop_transfers() has run: the end of the program has begun. A transfer it stopped
// always sees true.
bool transfers_stopped();

}  // namespace veltro::updater::detail
