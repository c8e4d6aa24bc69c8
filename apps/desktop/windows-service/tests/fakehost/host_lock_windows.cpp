/*
 * Takes the tool directory's lock by locking the lock file's entire byte range with LockFileEx.
 * The constructor waits until the lock is granted, and the destructor unlocks, then closes.
 */
#include <windows.h>

#include "host_files.h"

namespace veltro::fakehost {

HostLock::HostLock(const std::filesystem::path& dir) {
  // The shared read and write modes let other processes open the same file and wait in LockFileEx
  // rather than failing at open.
  HANDLE file = CreateFileW(lock_path(dir).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this call waits. MAXDWORD in both halves of the length
  // covers the largest byte range from offset 0.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(file);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  held_ = true;
}

HostLock::~HostLock() {
  // handle_ is set only when the lock was taken, so held_ alone decides whether there is anything
  // to release.
  if (!held_) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
}

}  // namespace veltro::fakehost
