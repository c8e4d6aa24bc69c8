#include <algorithm>
#include <cctype>
#include <string>

#include "http.h"

namespace veltro::updater::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of an absolute URL, without user information, port or brackets.
std::string host_of(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return lower(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

}  // namespace

Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("not an absolute address");
  const std::string scheme = lower(url.substr(0, sep));
  const std::string host = host_of(url.substr(sep + 3));
  if (host.empty()) return fail("an address without a host");
  if (scheme == "https") return {};
  if (scheme == "http" && allow_loopback_http &&
      (host == "127.0.0.1" || host == "localhost" || host == "::1")) {
    return {};
  }
  return fail("not an https address");
}

}  // namespace veltro::updater::detail
