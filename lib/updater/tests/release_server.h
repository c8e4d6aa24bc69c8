// Test fixture: a release server on 127.0.0.1 (cpp-httplib) serving a release description at
// /release and a package at /package.msi, with the faults the updater must survive: any status,
// a stalled answer or package, an oversize body, a trickled package (/trickle.msi), a flood of
// header lines (/headers), and a large package made while it is sent (/large.msi), so that only
// the client's memory grows with it. Also the test key's settings for the updater. Plain http by
// default; over TLS with the tests' own certificate for 127.0.0.1 (tls-server.pem, signed by
// tls-ca.pem, which the updater trusts through its test-only ca_file option).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "http_set_up.h"
#include "test_files.h"

namespace veltro::updater_testing {

class ReleaseServer {
 public:
  struct Answer {
    int status = 204;
    std::string body;
    bool stall = false;  // hold the answer until release_stall() or the server stops
  };

  enum class Transport : std::uint8_t { http, tls };

  explicit ReleaseServer(Transport transport = Transport::http) : transport_(transport) {
    if (transport_ == Transport::tls) {
      const std::string data = VELTRO_UPDATER_TEST_DATA;
      server_ = std::make_unique<httplib::SSLServer>((data + "/tls-server.pem").c_str(),
                                                     (data + "/tls-server.key").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Get("/release", [this](const httplib::Request&, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mutex_);
        a = release_;
      }
      count_hit(release_hits_);
      if (a.stall) {
        std::unique_lock lock(mutex_);
        stalled_.wait(lock, [this] { return !release_.stall || stopping_; });
      }
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    });
    server_->Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/release"));
    });
    server_->Get("/package.msi", [this](const httplib::Request&, httplib::Response& res) {
      count_hit(package_hits_);
      std::unique_lock lock(mutex_);
      stalled_.wait(lock, [this] { return !package_stall_ || stopping_; });
      res.status = package_status_;
      res.set_content(package_, "application/octet-stream");
    });
    server_->Get("/large.msi", [this](const httplib::Request&, httplib::Response& res) {
      count_hit(package_hits_);
      std::uint64_t size = 0;
      {
        std::lock_guard lock(mutex_);
        size = large_size_;
      }
      res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char piece[16 * 1024];
                                 const std::size_t n = std::min(length, sizeof piece);
                                 for (std::size_t i = 0; i < n; ++i)
                                   piece[i] = static_cast<char>((offset + i) * 131);
                                 return sink.write(piece, n);
                               });
    });
    // The package, one byte every 20 ms: moving, but far too slowly to ever be worth waiting for.
    server_->Get("/trickle.msi", [this](const httplib::Request&, httplib::Response& res) {
      std::string package;
      {
        std::lock_guard lock(mutex_);
        package = package_;
      }
      res.set_content_provider(
          package.size(), "application/octet-stream",
          [this, package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            if (stalled_.wait_for(lock, std::chrono::milliseconds(20),
                                  [this] { return stopping_; }))
              return false;
            lock.unlock();
            return sink.write(package.data() + offset, 1);
          });
    });
    // An empty answer under 100 header lines of 1000 bytes each.
    server_->Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
      for (int i = 0; i < 100; ++i)
        res.set_header(fmt::format("X-Filler-{}", i), std::string(1000, 'h'));
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // bind_to_any_port() already listens, so requests queue until the loop runs; but stop() does
    // nothing before the loop has marked itself running, and a test that never sent a request
    // would then hang in the destructor's join.
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~ReleaseServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stalled_.notify_all();
    server_->stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", transport_ == Transport::tls ? "https" : "http",
                       port_, path);
  }
  // The certificates to trust for this server (ca_file), over TLS.
  static std::string ca_file() { return std::string(VELTRO_UPDATER_TEST_DATA) + "/tls-ca.pem"; }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    release_ = std::move(a);
  }
  void release_stall() {
    {
      std::lock_guard lock(mutex_);
      release_.stall = false;
    }
    stalled_.notify_all();
  }
  void package(std::string bytes, int status = 200) {
    std::lock_guard lock(mutex_);
    package_ = std::move(bytes);
    package_status_ = status;
  }
  // Holds every /package.msi answer until it is set false again or the server stops.
  void package_stall(bool stall) {
    {
      std::lock_guard lock(mutex_);
      package_stall_ = stall;
    }
    stalled_.notify_all();
  }
  void large_package(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    large_size_ = size;
  }
  int release_hits() const { return release_hits_.load(); }
  // Requests for a package (/package.msi or /large.msi).
  int package_hits() const { return package_hits_.load(); }
  // Wait until the server has seen `n` requests of that kind in all, woken by each request; false
  // only when that does not happen within `limit`, which only a hang reaches.
  bool wait_release_hits(int n, std::chrono::seconds limit = kHangLimit) {
    return wait_hits(release_hits_, n, limit);
  }
  bool wait_package_hits(int n, std::chrono::seconds limit = kHangLimit) {
    return wait_hits(package_hits_, n, limit);
  }

  // The release description for this server's package, signed by `signature_file`.
  std::string description(std::string_view version,
                          std::string_view signature_file = "package.msi.minisig",
                          std::string_view extra = "",
                          std::string_view package_path = "/package.msi") const {
    return fmt::format(
        R"({{"version": "{}", "notes": "Test notes", "pub_date": "2026-12-01T00:00:00Z",)"
        R"( "platforms": {{"windows-x86_64": {{"url": "{}", "signature": "{}"}}}}{}}})",
        version, url(package_path), base64(fixture(std::string(signature_file))), extra);
  }

  // The updater settings for this server and the test key.
  std::string settings() const {
    return fmt::format(
        R"({{"endpoints": ["{}"], "pubkey": "{}", "windows": {{"installMode": "passive"}}}})",
        url("/release"), base64(fixture("test.pub")));
  }

 private:
  static constexpr std::chrono::seconds kHangLimit{120};

  void count_hit(std::atomic<int>& hits) {
    {
      std::lock_guard lock(mutex_);
      ++hits;
    }
    hit_.notify_all();
  }
  bool wait_hits(const std::atomic<int>& hits, int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return hit_.wait_for(lock, limit, [&] { return hits.load() >= n; });
  }

  Transport transport_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stalled_;
  std::condition_variable hit_;  // a request counted
  bool stopping_ = false;
  Answer release_;
  std::string package_ = fixture("package.msi");
  int package_status_ = 200;
  bool package_stall_ = false;
  std::uint64_t large_size_ = 0;
  std::atomic<int> release_hits_{0};
  std::atomic<int> package_hits_{0};
};

}  // namespace veltro::updater_testing
