// The Windows transport (WinHTTP) against a small loopback server of raw Winsock answers: the
// same refusals as the libcurl transport's tests, run under Wine in the Windows stage.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "loopback_server.h"
#include "test_files.h"
#include "veltro/updater/updater.h"

namespace veltro::updater {
namespace {

using updater_testing::base64;
using updater_testing::fixture;

TEST(WinHttpTransport, CheckAnswersAndRefusals) {
  std::string description;
  LoopbackServer server([&](const std::string& path) -> LoopbackServer::Answer {
    if (path == "/204") return {response(204, "")};
    if (path == "/release") return {response(200, description)};
    if (path == "/500") return {response(500, "down")};
    if (path == "/big") return {response(200, std::string(5000, ' '))};
    if (path == "/big-unannounced") {
      return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, ' ')};
    }
    if (path == "/stall") return {"", 0, {}, true};
    if (path == "/moved") return {response(302, "", "Location: /release\r\n")};
    if (path == "/headers") {
      std::string lines;
      for (int i = 0; i < 100; ++i)
        lines += fmt::format("X-Filler-{}: {}\r\n", i, std::string(1000, 'h'));
      return {response(204, "", lines)};
    }
    return {response(404, "")};
  });
  description = fmt::format(
      R"({{"version": "0.2.0", "platforms": {{"windows-x86_64": {{"url": "{}", "signature": "x"}}}}}})",
      server.url("/package.msi"));
  UpdaterOptions options;
  options.current_version = "0.1.0";
  options.allow_loopback_http = true;
  options.max_description_bytes = 4096;
  const auto check = [&](std::string_view path) {
    // A stalled answer is given up at the check's time-out, which alone ends that wait; every
    // other answer gets one that only a hang reaches.
    options.check_timeout = path == "/stall" ? std::chrono::milliseconds(400)
                                             : std::chrono::milliseconds(std::chrono::seconds(60));
    return Updater::create(loopback_settings(server, path), options).value().check();
  };
  struct Case {
    const char* path;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"/204", ""},
      {"/release", ""},
      {"/500", "the update endpoint answered HTTP 500"},
      {"/big", "the answer from " + server.url("/big") + " is larger than 4096 bytes"},
      {"/big-unannounced",
       "the answer from " + server.url("/big-unannounced") + " is larger than 4096 bytes"},
      {"/stall", "request to " + server.url("/stall") + " timed out"},
      // A plain-http start never follows a redirect.
      {"/moved", "the update endpoint answered HTTP 302"},
      {"/headers", "the headers from " + server.url("/headers") + " are larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    const auto found = check(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.path << ": " << found.error().chain();
      if (*found) {
        EXPECT_EQ((*found)->version, "0.2.0") << c.path;
      }
      continue;
    }
    ASSERT_FALSE(found) << c.path;
    EXPECT_EQ(found.error().chain(), c.error) << c.path;
  }
  EXPECT_FALSE(check("/204")->has_value());
}

TEST(WinHttpTransport, TrickledPackageIsAbandonedAFastOneVerifies) {
  fresh_names_without_a_random_source();
  const std::string package = fixture("package.msi");
  std::string description;
  LoopbackServer server([&](const std::string& path) -> LoopbackServer::Answer {
    if (path == "/release") return {response(200, description)};
    if (path == "/fast.msi") return {response(200, package)};
    // One byte every 20 ms: moving, but hopelessly slowly.
    return {response(200, package), 1, std::chrono::milliseconds(20)};
  });
  description = fmt::format(
      R"({{"version": "0.2.0", "platforms": {{"windows-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
      server.url("/trickle.msi"), base64(fixture("package.msi.minisig")));
  UpdaterOptions options;
  options.current_version = "0.1.0";
  options.allow_loopback_http = true;
  options.stall_timeout = std::chrono::seconds(1);
  const Updater u = Updater::create(loopback_settings(server, "/release"), options).value();
  const auto done = u.download_and_install(u.check().value().value(), {}, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), "request to the package address timed out");

  // The same package at full speed downloads and verifies; the approval stops it before the
  // installer would start.
  AvailableRelease fast = u.check().value().value();
  fast.url = server.url("/fast.msi");
  std::uint64_t size = 0;
  const auto approved = u.download_and_install(fast, {}, {}, [&](const DownloadedPackage& p) {
    size = p.size;
    return Result<void>(fail("stop before the installer"));
  });
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().chain(), "stop before the installer");
  EXPECT_EQ(size, package.size());
}

}  // namespace
}  // namespace veltro::updater
