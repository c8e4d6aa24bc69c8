// Runs a program through the system's command interpreter with standard input from a text and
// collects its exit code, standard output and standard error. Paths must not hold blanks.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltro::helper::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path fresh_temp_dir(const std::string& stem) {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() /
             (stem + "-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

// `command` is the program and its arguments as the interpreter reads them; `prefix` goes before
// it (environment settings on POSIX).
inline ProgramRun run_program(const std::string& command, const std::string& input = {},
                              const std::string& prefix = {}) {
  auto dir = fresh_temp_dir("veltro-run");
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  std::string line = prefix + command + " <" + (dir / "in").string() + " >" +
                     (dir / "out").string() + " 2>" + (dir / "err").string();
  int status = std::system(line.c_str());
  ProgramRun run;
#ifdef _WIN32
  run.exit_code = status;
#else
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  run.out = read_file(dir / "out");
  run.err = read_file(dir / "err");
#ifdef _WIN32
  // Text-mode output: compare lines as written, without the carriage returns.
  for (auto* text : {&run.out, &run.err}) std::erase(*text, '\r');
#endif
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

#ifndef _WIN32
// A program that runs until it is ended from outside (the helper in console mode): started
// through the interpreter in a process group of its own, with `prefix` before it, and read until
// `ready` holds for what it has written so far, or until it ends by itself. Once ready, `at_ready`
// runs while the program still runs; then the group is interrupted (SIGINT) and collected.
// `ready` is asked after every read and every few milliseconds, so it may also look at a file.
// Only a hang reaches `hang`: the group is then killed and the run fails the test's assertions.
struct UntilReady {
  std::function<bool(const std::string& out)> ready;
  std::function<void()> at_ready = [] {};
  std::chrono::seconds hang = std::chrono::seconds(120);
};

inline std::function<bool(const std::string&)> output_holds(std::string text) {
  return [text = std::move(text)](const std::string& out) {
    return out.find(text) != std::string::npos;
  };
}

inline ProgramRun run_until_ready(const std::string& command, const UntilReady& until,
                                  const std::string& prefix = {}) {
  ProgramRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  const std::string line = prefix + command;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }
  ::setpgid(pid, pid);  // also here: the signal below must not find the group missing
  const auto give_up = std::chrono::steady_clock::now() + until.hang;
  bool interrupted = false;
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (!interrupted && until.ready(run.out)) {
      until.at_ready();
      ::kill(-pid, SIGINT);
      interrupted = true;
    }
    if (!killed && std::chrono::steady_clock::now() > give_up) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, interrupted ? 100 : 5) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
#endif

}  // namespace veltro::helper::testing
