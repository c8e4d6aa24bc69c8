// Test fixture of the Windows transport's tests: a small loopback server of raw Winsock answers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "test_files.h"

namespace veltro::updater {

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

// The updater's settings for the endpoint at `path` of `server` and the test key.
inline std::string loopback_settings(const LoopbackServer& server, std::string_view path) {
  return fmt::format(R"({{"endpoints": ["{}"], "pubkey": "{}"}})", server.url(path),
                     updater_testing::base64(updater_testing::fixture("test.pub")));
}

inline std::string response(int status, std::string_view body, std::string_view headers = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), headers, body);
}

}  // namespace veltro::updater
