// Lets a test step in just before the program sends a datagram on a socket: to leave a real
// refusal pending on the socket at that very moment (as an ICMP error arriving then would), or to
// fail the send as the system might (a route that went away, say). Linking veltro_send_hook puts
// the program's own `send` in front of the C library's, for the whole program; it passes every
// call on while no hook is installed. It works where `send` can be interposed so (Linux);
// elsewhere send_hook_supported() is false and no hook is ever called.
#pragma once

#include <functional>

#include "veltro/base/bytes.h"

namespace veltro::testing {

// Called on the sending thread with the socket and the datagram about to go; returns 0 to let the
// send go ahead (whatever the system then answers), or an errno value to fail it with, unsent.
// Sends made from inside a hook are not hooked.
using SendHook = std::function<int(int socket, ByteView datagram)>;

bool send_hook_supported();

// Installs a hook for the guard's lifetime (one at a time).
class ScopedSendHook {
 public:
  explicit ScopedSendHook(SendHook hook);
  ~ScopedSendHook();
  ScopedSendHook(const ScopedSendHook&) = delete;
  ScopedSendHook& operator=(const ScopedSendHook&) = delete;
};

}  // namespace veltro::testing
