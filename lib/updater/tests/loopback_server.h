// Test fixture of the transports' tests: a small loopback server of raw answers over the system's
// sockets (Winsock on Windows, BSD sockets elsewhere), for answers no HTTP server library would
// send: a body cut short of its announced length, a connection reset under the answer.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "http_set_up.h"
#include "test_files.h"
#include "veltro/crypto/os_random.h"

namespace veltro::updater {

// Answers every connection with the bytes `respond` gives for the request's path, sent in pieces
// of `piece` bytes `gap` apart; a server that stalls holds the connection until it stops. The
// connection then ends in order, or by a reset when the answer asks for one.
class LoopbackServer {
 public:
  struct Answer {
    std::string bytes;
    std::size_t piece = 0;  // zero: all at once
    std::chrono::milliseconds gap{0};
    bool stall = false;
    bool reset = false;  // end with a reset (RST) in place of an orderly close (FIN)
  };
  using Respond = std::function<Answer(const std::string& path)>;

  explicit LoopbackServer(Respond respond) : respond_(std::move(respond)) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
#ifdef _WIN32
    closesocket(listener_);  // ends accept()
#else
    shutdown(listener_, SHUT_RDWR);  // ends accept(); closing alone does not on Linux
#endif
    thread_.join();
#ifdef _WIN32
    WSACleanup();
#else
    close(listener_);
#endif
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNoSocket = INVALID_SOCKET;
  static void close_socket(Socket s) {
    closesocket(s);
  }
  static bool timed_out() {
    return WSAGetLastError() == WSAETIMEDOUT;
  }
  static void set_receive_timeout(Socket s, std::chrono::milliseconds t) {
    const DWORD wait_ms = static_cast<DWORD>(t.count());
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms),
               sizeof(wait_ms));
  }
#else
  using Socket = int;
  static constexpr Socket kNoSocket = -1;
  static void close_socket(Socket s) {
    close(s);
  }
  static bool timed_out() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  static void set_receive_timeout(Socket s, std::chrono::milliseconds t) {
    timeval wait{};
    wait.tv_usec = static_cast<decltype(wait.tv_usec)>(t.count() * 1000);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
#endif

  void serve() {
    for (;;) {
      Socket s = accept(listener_, nullptr, nullptr);
      if (s == kNoSocket) return;
      if (stopping_) {
        close_socket(s);
        return;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto first = request.find(' ');
      const auto second = request.find(' ', first + 1);
      const Answer a = respond_(request.substr(first + 1, second - first - 1));
      if (a.stall) {
        // Hold the answer until the client gives up (or the server stops).
        set_receive_timeout(s, std::chrono::milliseconds(10));
        while (!stopping_) {
          const auto n = recv(s, buf, sizeof(buf), 0);
          if (n == 0 || (n < 0 && !timed_out())) break;
        }
      } else {
        const std::size_t piece = a.piece == 0 ? a.bytes.size() : a.piece;
        for (std::size_t at = 0; at < a.bytes.size() && !stopping_; at += piece) {
          const int n = static_cast<int>(std::min(piece, a.bytes.size() - at));
          if (send(s, a.bytes.data() + at, n, 0) != n) break;
          if (a.gap.count() > 0) std::this_thread::sleep_for(a.gap);
        }
      }
      if (a.reset) {
        // A zero linger time makes the close a reset, with nothing sent in order before it.
        linger hard{};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
      } else {
#ifdef _WIN32
        shutdown(s, SD_BOTH);
#else
        shutdown(s, SHUT_RDWR);
#endif
      }
      close_socket(s);
    }
  }

  Respond respond_;
  Socket listener_ = kNoSocket;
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

// The download file's name is drawn from the system's random source; Wine before 9 lacks
// ProcessPrng, and there the name only has to be fresh.
inline void fresh_names_without_a_random_source() {
  std::array<std::uint8_t, 1> probe{};
  if (os_random_fill(probe)) return;
  set_os_random_source_for_testing([n = std::uint64_t{0}](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n * 0x9E3779B97F4A7C15u >> 56);
    return true;
  });
}

}  // namespace veltro::updater
