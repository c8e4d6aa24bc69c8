// Answers that end before their announced length, on the platform's transport: WinHTTP on Windows
// (under Wine in the Windows stage), libcurl elsewhere. A connection that drops halfway is a
// failed transfer on both, never a document that does not parse or a package that does not
// verify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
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

enum class Cut : std::uint8_t {
  none,
  close,    // half the body, then an orderly close
  reset,    // half the body, then a reset
  chunked,  // a chunked answer without its last chunk, then an orderly close
};

// The answer for `body`, cut as asked.
LoopbackServer::Answer answer(std::string_view body, Cut cut) {
  const std::string_view half = body.substr(0, body.size() / 2);
  LoopbackServer::Answer a;
  switch (cut) {
    case Cut::none:
      a.bytes = response(200, body);
      break;
    case Cut::close:
    case Cut::reset:
      a.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            body.size(), half);
      a.reset = cut == Cut::reset;
      break;
    case Cut::chunked:
      a.bytes = fmt::format(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "{:x}\r\n{}\r\n",
          half.size(), half);
      break;
  }
  return a;
}

TEST(CutShortAnswers, FailAsTransfersBeforeAnyReaderOrCheckSeesThem) {
  fresh_names_without_a_random_source();
  const std::string package = fixture("package.msi");
  struct Case {
    const char* what;
    Cut description;
    Cut package;
  };
  const Case cases[] = {
      {"the whole answer (control)", Cut::none, Cut::none},
      {"the description, closed halfway", Cut::close, Cut::none},
      {"the description, reset halfway", Cut::reset, Cut::none},
      {"the package, closed halfway", Cut::none, Cut::close},
      {"the package, reset halfway", Cut::none, Cut::reset},
  // WinHTTP on Windows fails a chunked answer that ends without its last chunk; Wine's WinHTTP
  // takes it for whole, so these rows are for libcurl alone.
#ifndef _WIN32
      {"the description, chunked without its last chunk", Cut::chunked, Cut::none},
      {"the package, chunked without its last chunk", Cut::none, Cut::chunked},
#endif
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
    if (c.description == Cut::none && c.package == Cut::none) {
      EXPECT_EQ(error, "stop before the installer") << c.what;
      EXPECT_TRUE(finished) << c.what;
      EXPECT_TRUE(approved) << c.what;
    } else {
      const std::string named = c.description != Cut::none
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
