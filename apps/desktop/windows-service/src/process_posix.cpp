// Child processes on POSIX systems: posix_spawn by absolute path, no shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "posix_fd.h"
#include "veltro/base/os_error.h"
#include "veltro/helper/winnet.h"

// The spawned child receives this process's environment unchanged through this variable.
extern char** environ;

namespace veltro::helper {
namespace {

// Pairs init with destroy, so the file actions are released on every return path of run_child.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The same pairing for the spawn attributes, released on every return path.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

// Without the Windows tools there is no default location, so callers must supply a tool directory.
Result<HostTools> HostTools::system() {
  return fail("this system has no Windows network tools; a tool directory must be configured");
}

std::expected<ChildResult, std::string> run_child(const std::filesystem::path& path,
                                                  const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these ends out of any program that is exec'd; the dup2 actions below give the
  // child copies on descriptors 1 and 2 without that flag, and the originals close at exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  // Wrapped at once, so the early return after a failed second pipe2 still closes the first pair.
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  FileActions actions;
  // If the child reads standard input, it sees end of input at once.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);

  // A broken pipe should end the child the ordinary way, whatever the helper does with SIGPIPE.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);

  const std::string program = path.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  // The parent's write ends must close, or read would never see end of file and the loop below
  // would wait forever; this runs before the rc check, so it happens whether or not the spawn
  // worked.
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(os_error_text(rc));

  // Drain both pipes together so that a child filling one of them never blocks.
  ChildResult result;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall through to the wait
    }
    for (int i = 0; i < 2; ++i) {
      // A slot set to -1 is finished; poll ignores negative descriptors.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // revents may hold POLLHUP alone after the child exits; read then returns 0 and the slot is
      // retired.
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // End of file and a read error both retire the slot, so open_count reaches 0 once both pipes
      // are done.
      if (got <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      // Standard output (i == 0) is read only to keep its pipe flowing and is then dropped.
      if (i == 1) result.standard_error.append(buffer, static_cast<std::size_t>(got));
    }
  }

  int status = 0;
  // Retried on EINTR so the child is always reaped; any other error is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  // A normal exit gives its code, a signal gives the signal number, and any other status is
  // reported as exit code 1.
  if (WIFEXITED(status)) {
    result.status = {ExitStatus::Kind::code, static_cast<std::uint32_t>(WEXITSTATUS(status))};
  } else if (WIFSIGNALED(status)) {
    result.status = {ExitStatus::Kind::signal, static_cast<std::uint32_t>(WTERMSIG(status))};
  } else {
    result.status = {ExitStatus::Kind::code, 1};
  }
  return result;
}

}  // namespace veltro::helper
