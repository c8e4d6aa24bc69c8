// Runs a check in a child process where the system refuses new threads, as it does on a machine
// that has run out of them: the child becomes a user that owns no other task and lowers its
// RLIMIT_NPROC, which the kernel enforces for every user but root. Nothing outside the child is
// affected. POSIX only.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace veltro::desktop::testing {

inline constexpr int kThreadLimitUnavailable = 77;

// The tasks (threads) of this process, from /proc.
inline rlim_t own_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<rlim_t>(std::stoul(line.substr(8)));
  }
  return 1;
}

// Lets this process start `more` threads beyond those it has; false when it cannot be arranged.
inline bool limit_new_threads(rlim_t more) {
  const rlim_t limit = own_thread_count() + more;
  const rlimit r{limit, limit};
  return setrlimit(RLIMIT_NPROC, &r) == 0;
}

// Forks; the child drops to an otherwise unused user id (root is exempt from the limit), lets
// itself start `more` threads, runs `check` and ends with its result without running exit
// handlers (a leak checker's own thread would be refused). Gives the child's exit code, -1 when it
// was killed (an abort), or kThreadLimitUnavailable when the child could not be set up.
inline int in_child_with_thread_limit(rlim_t more, const std::function<int()>& check) {
  const pid_t child = fork();
  if (child < 0) return kThreadLimitUnavailable;
  if (child == 0) {
    if (geteuid() == 0) {
      // A fresh id owns no task, so the count the limit applies to is this process's alone.
      const uid_t nobody_else = 0x7ff00000u + static_cast<uid_t>(getpid() & 0xffff);
      if (setgroups(0, nullptr) != 0 || setgid(nobody_else) != 0 || setuid(nobody_else) != 0) {
        _exit(kThreadLimitUnavailable);
      }
    }
    if (!limit_new_threads(more)) _exit(kThreadLimitUnavailable);
    _exit(check());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return kThreadLimitUnavailable;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veltro::desktop::testing
