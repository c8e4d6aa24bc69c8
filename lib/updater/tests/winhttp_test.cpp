// The Windows transport (WinHTTP) against a small loopback server of raw Winsock answers: the
// same refusals as the libcurl transport's tests, run under Wine in the Windows stage.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "test_files.h"
#include "veltro/crypto/os_random.h"
#include "veltro/updater/updater.h"

namespace veltro::updater {
namespace {

using updater_testing::base64;
using updater_testing::fixture;

// Answers every connection with the bytes `respond` gives for the request's path, sent in pieces
// of `piece` bytes `gap` apart; a server that stalls holds the connection until it stops.
class LoopbackServer {
 public:
  struct Answer {
    std::string bytes;
    std::size_t piece = 0;  // zero: all at once
    std::chrono::milliseconds gap{0};
    bool stall = false;
  };
  using Respond = std::function<Answer(const std::string& path)>;

  explicit LoopbackServer(Respond respond) : respond_(std::move(respond)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    closesocket(listener_);  // ends accept()
    thread_.join();
    WSACleanup();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  void serve() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto first = request.find(' ');
      const auto second = request.find(' ', first + 1);
      const Answer a = respond_(request.substr(first + 1, second - first - 1));
      if (a.stall) {
        // Hold the answer until the client gives up (or the server stops).
        DWORD wait_ms = 10;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms),
                   sizeof(wait_ms));
        while (!stopping_) {
          const int n = recv(s, buf, sizeof(buf), 0);
          if (n == 0 || (n < 0 && WSAGetLastError() != WSAETIMEDOUT)) break;
        }
      } else {
        const std::size_t piece = a.piece == 0 ? a.bytes.size() : a.piece;
        for (std::size_t at = 0; at < a.bytes.size() && !stopping_; at += piece) {
          const int n = static_cast<int>(std::min(piece, a.bytes.size() - at));
          if (send(s, a.bytes.data() + at, n, 0) != n) break;
          if (a.gap.count() > 0) std::this_thread::sleep_for(a.gap);
        }
      }
      shutdown(s, SD_BOTH);
      closesocket(s);
    }
  }

  Respond respond_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string response(int status, std::string_view body, std::string_view headers = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), headers, body);
}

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
  const std::string pubkey = base64(fixture("test.pub"));
  const auto check = [&](std::string_view path) {
    // A stalled answer is given up at the check's time-out, which alone ends that wait; every
    // other answer gets one that only a hang reaches.
    options.check_timeout = path == "/stall" ? std::chrono::milliseconds(400)
                                             : std::chrono::milliseconds(std::chrono::seconds(60));
    return Updater::create(
               fmt::format(R"({{"endpoints": ["{}"], "pubkey": "{}"}})", server.url(path), pubkey),
               options)
        .value()
        .check();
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
  // Wine before 9 lacks ProcessPrng; the download file's name only has to be fresh.
  std::array<std::uint8_t, 1> probe{};
  if (!os_random_fill(probe)) {
    set_os_random_source_for_testing([n = std::uint64_t{0}](std::span<std::uint8_t> out) mutable {
      for (auto& b : out) b = static_cast<std::uint8_t>(++n * 0x9E3779B97F4A7C15u >> 56);
      return true;
    });
  }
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
  const Updater u =
      Updater::create(fmt::format(R"({{"endpoints": ["{}"], "pubkey": "{}"}})",
                                  server.url("/release"), base64(fixture("test.pub"))),
                      options)
          .value();
  const auto done = u.download_and_install(u.check().value().value(), {}, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), "request to " + server.url("/trickle.msi") + " timed out");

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
