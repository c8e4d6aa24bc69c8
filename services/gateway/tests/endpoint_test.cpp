/*
 * Checks parse_socket_address against a table of texts: each accepted one must give back its
 * address and port, each refused one must give no value. The failure message names the text, so
 * one failing case does not hide the others.
 */
#include <gtest/gtest.h>

#include "veltro/gateway/endpoint.h"

namespace veltro::gateway {
namespace {

TEST(ParseSocketAddress, AddressesOnly) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  };
  // Ports run from 0 to 65535, and 65536 is refused. The port must be plain digits, with no sign
  // and no trailing characters. IPv6 is accepted only inside brackets, IPv4 only outside them, and
  // host names are refused.
  const Case cases[] = {
      {"127.0.0.1:51820", "127.0.0.1", 51820},
      {"[::1]:443", "::1", 443},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:65536", nullptr, 0},
      {"10.0.0.1", nullptr, 0},
      {"10.0.0.1:", nullptr, 0},
      {"10.0.0.1:+5", nullptr, 0},
      {"10.0.0.1:5x", nullptr, 0},
      {"::1:443", nullptr, 0},
      {"[10.0.0.1]:443", nullptr, 0},
      {"gateway.example:443", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto ep = parse_socket_address(c.text);
    if (!c.address) {
      EXPECT_FALSE(ep.has_value()) << c.text;
      continue;
    }
    // ASSERT ends this test on a refusal, so the dereferences below never touch an empty result.
    ASSERT_TRUE(ep.has_value()) << c.text;
    EXPECT_EQ(ep->address().to_string(), c.address) << c.text;
    EXPECT_EQ(ep->port(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace veltro::gateway
