// A display for the window tests: the one in DISPLAY, or a private Xvfb started for this process
// when there is none. Tests skip when neither works.
#pragma once

#include <sys/types.h>

#include <string>

namespace veltro::webview::testing {

class Display {
 public:
  // Idempotent; true when DISPLAY names a display a program can open.
  static bool ensure();
  // Why ensure() failed.
  static const std::string& why();
};

// A loopback TCP port that nothing listens on at the time of the call.
int free_port();
// Whether something accepts connections on the loopback TCP `port` now.
bool listening(int port);

}  // namespace veltro::webview::testing
