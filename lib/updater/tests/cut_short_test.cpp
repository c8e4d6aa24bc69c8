// Answers that end before their announced length, on the platform's transport: WinHTTP on Windows
// (under Wine in the Windows stage), libcurl elsewhere. A connection that drops halfway is a
// failed transfer on both, never a document that does not parse or a package that does not
// verify.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "loopback_server.h"
#include "test_files.h"
#include "veltro/updater/updater.h"

namespace veltro::updater {
namespace {

using updater_testing::base64;
using updater_testing::fixture;

enum class Form : std::uint8_t {
  none,     // the whole answer, its length announced
  close,    // half the body, then an orderly close
  reset,    // half the body, then a reset
  chunked,  // a chunked answer without its last chunk, then an orderly close
  // Whole answers whose Content-Length is not their length: the count must not take them for cut.
  chunked_with_length,  // the whole body in chunks, a Content-Length of twice its size beside them
  no_content,           // 204 with a Content-Length of ten and no body, as 204 always has
};

// The answer for `body` in the given form.
LoopbackServer::Answer answer(std::string_view body, Form form) {
  const std::string_view half = body.substr(0, body.size() / 2);
  LoopbackServer::Answer a;
  switch (form) {
    case Form::none:
      a.bytes = response(200, body);
      break;
    case Form::close:
    case Form::reset:
      a.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            body.size(), half);
      a.reset = form == Form::reset;
      break;
    case Form::chunked:
      a.bytes = fmt::format(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "{:x}\r\n{}\r\n",
          half.size(), half);
      break;
    case Form::chunked_with_length:
      a.bytes = fmt::format(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
          2 * body.size(), body.size(), body);
      break;
    case Form::no_content:
      a.bytes = "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
      break;
  }
  return a;
}

TEST(CutShortAnswers, FailAsTransfersBeforeAnyReaderOrCheckSeesThem) {
  fresh_names_without_a_random_source();
  const std::string package = fixture("package.msi");
  struct Case {
    const char* what;
    Form description;
    Form package;
    // The outcome of a whole answer; none: cut short, a failed request.
    const char* whole = nullptr;
  };
  constexpr const char* kApproved = "stop before the installer";
  const Case cases[] = {
      {"the whole answer (control)", Form::none, Form::none, kApproved},
      {"the description, closed halfway", Form::close, Form::none},
      {"the description, reset halfway", Form::reset, Form::none},
      {"the package, closed halfway", Form::none, Form::close},
      {"the package, reset halfway", Form::none, Form::reset},
  // WinHTTP on Windows fails a chunked answer that ends without its last chunk; Wine's WinHTTP
  // takes it for whole, so these rows are for libcurl alone.
#ifndef _WIN32
      {"the description, chunked without its last chunk", Form::chunked, Form::none},
      {"the package, chunked without its last chunk", Form::none, Form::chunked},
#endif
      {"the package, whole in chunks beside a Content-Length", Form::none,
       Form::chunked_with_length, kApproved},
      {"no content, under a Content-Length", Form::no_content, Form::none, "nothing to install"},
  };
#ifdef _WIN32
  const auto pid = GetCurrentProcessId();
#else
  const auto pid = getpid();
#endif
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("veltro-cut-short-{}", pid);
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string description;
    LoopbackServer server([&](const std::string& path) -> LoopbackServer::Answer {
      if (path == "/release") return answer(description, c.description);
      return answer(package, c.package);
    });
    description = fmt::format(
        R"({{"version": "0.2.0", "notes": "Test notes", "pub_date": "2026-12-01T00:00:00Z", )"
        R"("platforms": {{"windows-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
        server.url("/package.msi"), base64(fixture("package.msi.minisig")));
    UpdaterOptions options;
    options.current_version = "0.1.0";
    options.allow_loopback_http = true;
    options.download_dir = dir;
    // Only a hang reaches them.
    options.check_timeout = std::chrono::seconds(60);
    options.download_timeout = std::chrono::seconds(60);
    const Updater u = Updater::create(loopback_settings(server, "/release"), options).value();

    bool finished = false;
    bool approved = false;
    const auto outcome = [&]() -> Result<void> {
      const auto found = u.check();
      if (!found) return std::unexpected(found.error());
      if (!*found) return fail("nothing to install");
      return u.download_and_install(
          **found, {}, [&] { finished = true; },
          [&](const DownloadedPackage&) -> Result<void> {
            approved = true;
            return fail("stop before the installer");
          });
    }();
    ASSERT_FALSE(outcome) << c.what;
    const std::string error = outcome.error().chain();
    if (c.whole != nullptr) {
      EXPECT_EQ(error, c.whole) << c.what;
      EXPECT_EQ(finished, c.whole == kApproved) << c.what;
      EXPECT_EQ(approved, c.whole == kApproved) << c.what;
    } else {
      const std::string named = c.description != Form::none
                                    ? "request to " + server.url("/release") + " failed: "
                                    : std::string("request to the package address failed: ");
      EXPECT_TRUE(error.starts_with(named)) << c.what << ": " << error;
      EXPECT_EQ(error.find("JSON"), std::string::npos) << c.what << ": " << error;
      EXPECT_EQ(error.find("signature"), std::string::npos) << c.what << ": " << error;
      EXPECT_FALSE(finished) << c.what;
      EXPECT_FALSE(approved) << c.what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.what;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltro::updater
