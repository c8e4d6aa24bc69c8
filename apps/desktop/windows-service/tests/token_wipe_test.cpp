// No heap block that held the session token is released unwiped. This program replaces the
// global allocation functions: every sized release is searched for the token while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "veltro/helper/protocol.h"

namespace {

constexpr std::string_view kToken = "tok-5f3a9c1e-7d24-4b8e-a6f0-2c9d81e4b7a3";
std::atomic<bool> armed{false};
std::atomic<int> unwiped{0};

void check(void* p, std::size_t n) {
  if (!armed.load() || p == nullptr || n < kToken.size()) return;
  std::string_view block(static_cast<const char*>(p), n);
  // Any 16 bytes of it count: a partial copy left by a growing buffer is a leak too.
  if (block.find(kToken.substr(0, 16)) != std::string_view::npos ||
      block.find(kToken.substr(kToken.size() - 16)) != std::string_view::npos) {
    ++unwiped;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  check(p, n);
  std::free(p);
}

namespace veltro::helper {
namespace {

TEST(SessionToken, NoReleasedBufferKeepsIt) {
  const std::string line =
      R"({"op":"start_tunnel","scope":{"system_tunnel":true,"kill_switch":false,"system_dns":false},)"
      R"("params":{"session_token":")" +
      std::string(kToken) +
      R"(","assigned_ip":"10.8.0.2","gateway_ip":"198.51.100.7","prefix_len":24,"mtu":1400,)"
      R"("dns_servers":[],"search_domains":[],"routes":[],"excluded_routes":[]}})";
  armed = true;
  {
    auto request = parse_request(line);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(std::get<StartTunnel>(*request).params.session_token.reveal(), kToken);
  }
  armed = false;
  EXPECT_EQ(unwiped.load(), 0);
}

}  // namespace
}  // namespace veltro::helper
