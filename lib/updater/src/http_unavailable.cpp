// The transport of a build without libcurl (the MinGW cross build): every request fails, so the
// updater checks nothing and installs nothing there.
#include "http.h"

namespace veltro::updater::detail {

Result<long> http_get(const std::string& url, const HttpLimits& limits, const BodySink&) {
  if (auto ok = check_url(url, limits.allow_loopback_http); !ok) {
    return std::unexpected(ok.error());
  }
  return fail("request to {} failed: this build has no HTTPS client", url);
}

}  // namespace veltro::updater::detail
