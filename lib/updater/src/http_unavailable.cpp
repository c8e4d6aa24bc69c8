// The transport of a non-Windows build made where libcurl's development files are missing: every
// request fails after the address is checked, so such a build's updater checks nothing and
// installs nothing. Windows builds use WinHTTP and every other build libcurl.
#include "http.h"

namespace veltro::updater::detail {

Result<long> http_get(const std::string& url, std::string_view what, const HttpLimits& limits,
                      const BodySink&) {
  if (auto ok = check_url(url, limits.allow_loopback_http); !ok) {
    return fail("refusing {}: {}", what, ok.error().message());
  }
  return fail("request to {} failed: this build has no HTTPS client", what);
}

}  // namespace veltro::updater::detail

namespace veltro::updater {

Result<void> set_up_http() {
  return {};  // nothing to set up: there is no client
}

}  // namespace veltro::updater
