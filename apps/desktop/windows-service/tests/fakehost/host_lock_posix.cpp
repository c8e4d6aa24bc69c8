/*
 * Takes the tool directory's lock with an exclusive flock on the lock file. The constructor blocks
 * until the lock is granted, and closing the descriptor releases it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "host_files.h"

namespace veltro::fakehost {

HostLock::HostLock(const std::filesystem::path& dir) {
  // O_CREAT lets the first user create the lock file. If opening fails, held() stays false.
  int fd = ::open(lock_path(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Retries a wait interrupted by a signal. Any other error gives up and leaves the lock unheld.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  handle_ = fd;
  held_ = true;
}

HostLock::~HostLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

}  // namespace veltro::fakehost
