// The updater's HTTP transport: GET with certificate and host checks, redirects only to https, a
// time-out and a size cap on every response. WinHTTP on Windows (http_winhttp.cpp), libcurl
// elsewhere (http_curl.cpp); a build with neither refuses every request (http_unavailable.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltro/base/result.h"

namespace veltro::updater::detail {

struct HttpLimits {
  bool allow_loopback_http = false;
  // Tests only: the certificates trusted for https in place of the system's (libcurl only).
  std::filesystem::path ca_file;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};  // zero: no limit on the whole exchange
  // Slower than min_rate bytes a second for stall_timeout: abandoned. Zero: no stall limit.
  std::chrono::milliseconds stall_timeout{0};
  std::uint64_t min_rate = 1;
  std::uint64_t max_bytes = 0;         // bodies
  std::uint64_t max_header_bytes = 0;  // header lines of every answer, redirects included
};

// Receives the body in pieces with the announced length (when there is one); false aborts.
using BodySink = std::function<bool(std::string_view piece, std::optional<std::uint64_t> total)>;

// GET `url`; the body goes to `sink` only for status 200. Returns the status code. Failures name
// the address as `what`: the address itself when it is the program's own, words of ours when it
// is someone else's ("the package address"), which no failure may quote. Once the program ends
// (stop_transfers) a transfer ends at once and fails with kProgramEnding.
Result<long> http_get(const std::string& url, std::string_view what, const HttpLimits& limits,
                      const BodySink& sink);

// https, or plain http to a loopback host when the limits allow it; nothing else. The error says
// why without the address ("not an https address", "not an absolute address", "an address
// without a host"): the caller names it, or does not.
Result<void> check_url(std::string_view url, bool allow_loopback_http);

}  // namespace veltro::updater::detail
