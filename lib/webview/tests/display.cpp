#include "display.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>

// Sanitizer builds read this at start (before LSAN_OPTIONS, which may add to it): WebKit's own
// memory kept until exit is suppressed, with complete stacks so that a leak of ours still shows.
#ifdef VELTRO_LSAN_SUPPRESSIONS
extern "C" const char* __lsan_default_options() {
  return "fast_unwind_on_malloc=0:suppressions=" VELTRO_LSAN_SUPPRESSIONS;
}
#endif

namespace veltro::webview::testing {

namespace {

std::string reason;
pid_t xvfb = -1;

bool can_open() {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

void stop_xvfb() {
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    xvfb = -1;
  }
}

bool start_xvfb() {
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    reason = "no DISPLAY and no /usr/bin/Xvfb";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t parent = getpid();
  xvfb = fork();
  if (xvfb == 0) {
    // A test killed at its time-out or stopped by a sanitizer runs no exit handler: the server
    // goes with it instead of outliving the run.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves, and a connection
    // made during the reset is refused; the probe in can_open() is such a last client.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    reason = "Xvfb did not start";
    stop_xvfb();
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  std::atexit(stop_xvfb);
  return true;
}

}  // namespace

bool Display::ensure() {
  static const bool ready = [] {
    const char* current = std::getenv("DISPLAY");
    if (current != nullptr && *current != '\0' && can_open()) return true;
    if (!start_xvfb()) return false;
    if (!can_open()) {
      reason = "the display cannot be opened";
      return false;
    }
    return true;
  }();
  return ready;
}

const std::string& Display::why() {
  return reason;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

bool listening(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return connected;
}

}  // namespace veltro::webview::testing
