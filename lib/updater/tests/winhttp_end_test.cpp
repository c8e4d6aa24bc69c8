// The end of the program against the Windows transport: a request that never answers is closed
// under its blocking call and fails at once. A program of its own, since the end is the process's
// and cannot be undone for the tests after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>

#include "loopback_server.h"
#include "veltro/updater/lifetime.h"
#include "veltro/updater/updater.h"

namespace veltro::updater {
namespace {

TEST(WinHttpEnd, TheEndClosesARequestThatNeverAnswers) {
  std::atomic<int> asked{0};
  LoopbackServer server([&](const std::string&) -> LoopbackServer::Answer {
    ++asked;
    asked.notify_all();
    return {"", 0, {}, true};
  });
  UpdaterOptions options;
  options.current_version = "0.1.0";
  options.allow_loopback_http = true;
  // Only a hang reaches it: the end, not the time-out, must end the wait.
  options.check_timeout = std::chrono::seconds(100);
  const Updater u = Updater::create(loopback_settings(server, "/release"), options).value();
  auto checked = std::async(std::launch::async, [&] { return u.check(); });
  asked.wait(0);
  // The request is waiting for its answer now (or about to): the end closes it under the call.
  EXPECT_TRUE(end_update_work(std::chrono::seconds(60)));
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto found = checked.get();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(), kProgramEnding);
  // And no request starts after the end.
  const auto later = u.check();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().chain(), kProgramEnding);
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace veltro::updater
