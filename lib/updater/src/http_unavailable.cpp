// The transport of a non-Windows build made where libcurl's development files are missing: every
// request fails after the address is checked, so such a build's updater checks nothing and
// installs nothing. Windows builds use WinHTTP and every other build libcurl.
#include "http.h"

namespace veltro::updater::detail {

Result<long> http_get(const std::string& url, const HttpLimits& limits, const BodySink&) {
  if (auto ok = check_url(url, limits.allow_loopback_http); !ok) {
    return std::unexpected(ok.error());
  }
  return fail("request to {} failed: this build has no HTTPS client", url);
}

}  // namespace veltro::updater::detail
