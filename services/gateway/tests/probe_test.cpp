// gateway_probe's run, driven in-process against the test gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "veltro/base/os_error.h"
#include "veltro/gateway/probe.h"
#include "veltro/test_gateway/server.h"
#include "veltro/test_support/send_hook.h"

namespace veltro::gateway {
namespace {

using namespace std::chrono_literals;

// Only a hang reaches it: the gateway answers at once, and its keepalives come as they are sent.
constexpr auto kProbeHang = 60s;

class ProbeTest : public IoFixture, public ::testing::Test {};

// The tests below step into the probe's sends (veltro/test_support/send_hook.h), which a test can
// do on Linux.
#ifdef __linux__

// The probe counts the keepalives that left: one whose send and resend were both refused ends no
// session while the one before it left, yet it never reached the gateway, and the probe then says
// so and fails. Two such in a row end the session, and the probe prints the protocol error. Each
// case fails the sends of its keepalives as a route that went away does, unsent.
TEST_F(ProbeTest, ExitsOneWhenAKeepaliveDidNotLeave) {
  struct Case {
    const char* name;
    // Per keepalive asked for, how many of its sends are refused: 0, 1 (its resend leaves) or 2.
    std::vector<int> refused;
    int status;
    std::string err;
  };
  const std::string lost = ProtocolError::io(os_error_text(ENETUNREACH)).message() + "\n";
  const Case cases[] = {
      {"every keepalive left", {0, 0}, 0, ""},
      {"a resend left", {0, 1}, 0, ""},
      {"the last one did not leave", {0, 2}, 1, "1 of 2 keepalives left\n"},
      {"the first one did not leave", {2, 0, 0}, 1, "2 of 3 keepalives left\n"},
      {"two in a row did not leave: the session ends", {0, 2, 2}, 1, lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = test_gateway::TestGateway::start();
    ASSERT_TRUE(gw.has_value()) << gw.error().message();
    std::size_t call = 0;  // the keepalive whose sends come now
    int call_sends = 0;    // of its sends so far
    veltro::testing::ScopedSendHook hook([&](int, ByteView datagram) {
      if (datagram.empty() || datagram[0] != tunnel::DATAGRAM_CLIENT_PACKET) return 0;
      if (call >= c.refused.size()) return 0;
      const int verdict = ++call_sends <= c.refused[call] ? ENETUNREACH : 0;
      if (verdict == 0 || call_sends == 2) {  // the keepalive left, or its resend was refused too
        ++call;
        call_sends = 0;
      }
      return verdict;
    });
    ProbeOptions options;
    options.gateway = (*gw)->endpoint();
    options.profile = VpnProfile::BASE;
    options.mode = TunnelMode::classical;
    options.keepalives = c.refused.size();
    options.recv_timeout_ms = std::chrono::milliseconds(kProbeHang).count();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(run_probe(options, out, err)), c.status);
    EXPECT_EQ(err.str(), c.err);
    // What was negotiated is told whatever became of the keepalives.
    EXPECT_TRUE(out.str().starts_with("{\"kem\":")) << out.str();
    EXPECT_EQ(std::ranges::count(out.str(), '\n'), 1) << out.str();
    // Those that left, and only they, reached the gateway.
    const auto left =
        static_cast<std::size_t>(std::ranges::count_if(c.refused, [](int n) { return n < 2; }));
    EXPECT_TRUE((*gw)->wait_for_keepalives(left, kProbeHang));
    EXPECT_EQ((*gw)->observed().keepalives, left);
  }
}

#endif  // __linux__

}  // namespace
}  // namespace veltro::gateway
