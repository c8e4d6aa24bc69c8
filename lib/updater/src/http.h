// The updater's HTTP transport: GET with certificate and host checks, redirects only to https, a
// time-out and a size cap on every response. WinHTTP on Windows (http_winhttp.cpp), libcurl
// elsewhere (http_curl.cpp); a build with neither refuses every request (http_unavailable.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltro/base/result.h"

namespace veltro::updater::detail {

struct HttpLimits {
  bool allow_loopback_http = false;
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

// GET `url`; the body goes to `sink` only for status 200. Returns the status code.
Result<long> http_get(const std::string& url, const HttpLimits& limits, const BodySink& sink);

// https, or plain http to a loopback host when the limits allow it; nothing else.
Result<void> check_url(std::string_view url, bool allow_loopback_http);

}  // namespace veltro::updater::detail
