#include "veltro/updater/lifetime.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "install.h"
#include "transfers.h"

namespace veltro::updater {
namespace {

// The update threads of the process. A thread counts as ended once its work and everything the
// work held are gone; joining it then waits only for the system's own end of the thread (its
// thread-local clean-up, OpenSSL's among it), which must also be over before exit() runs.
struct UpdateThreads {
  struct Entry {
    std::thread thread;
    bool done = false;
  };

  // Never destroyed: a thread that outlived the end's bound still marks itself done here while
  // the process ends without exit handlers.
  static UpdateThreads& get() {
    static UpdateThreads* const threads = new UpdateThreads();
    return *threads;
  }

  // Joins the threads that ended. Caller holds the mutex.
  void reap() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = entries.erase(it);
    }
  }

  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> entries;
  bool ending = false;
};

using Work = std::move_only_function<void()>;

}  // namespace

Result<void> start_update_thread(Work work) {
  UpdateThreads& threads = UpdateThreads::get();
  auto job = std::make_unique<Work>(std::move(work));
  std::lock_guard lock(threads.mutex);
  if (threads.ending) return fail("{}", kProgramEnding);
  threads.reap();
  const auto entry = threads.entries.emplace(threads.entries.end());
  try {
    entry->thread = std::thread([entry, job = std::move(job)]() mutable {
      {
        // Taken out of the capture so that it is destroyed here, before the thread counts as
        // ended, and not after, with the thread's own state.
        const std::unique_ptr<Work> own = std::move(job);
        (*own)();
      }
      UpdateThreads& all = UpdateThreads::get();
      {
        std::lock_guard marking(all.mutex);
        entry->done = true;
      }
      all.ended.notify_all();
    });
  } catch (const std::system_error& e) {
    threads.entries.erase(entry);
    return fail("unable to start the updater's thread: {}", e.what());
  }
  return {};
}

bool end_update_work(std::chrono::milliseconds bound) {
  UpdateThreads& threads = UpdateThreads::get();
  {
    std::lock_guard lock(threads.mutex);
    threads.ending = true;
  }
  detail::stop_transfers();
  // Before the wait: a thread that outlives it leaves no file behind either.
  detail::remove_partial_downloads();
  std::unique_lock lock(threads.mutex);
  const bool all_ended = threads.ended.wait_for(lock, bound, [&] {
    return std::ranges::all_of(threads.entries, [](const auto& e) { return e.done; });
  });
  if (!all_ended) return false;
  threads.reap();
  return true;
}

}  // namespace veltro::updater
