// What the framework serves under its application scheme.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltro::webview {

struct HttpResponse {
  int status = 200;
  // Every header of the response, the content type among them ("Content-Type"). The framework
  // sets them as one set: WebKit replaces the whole header set on each call, so a type set apart
  // from the others would be lost, and a module script without its type is refused under
  // "X-Content-Type-Options: nosniff".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The program's page files. serve() is called on the window's thread for every request to the
// application scheme, with the path of the request URI exactly as the web view sent it: still
// percent-encoded, starting with "/" (or empty), without query or fragment. Path rules,
// fallbacks, content types and security headers are the source's; the framework sends what it
// gets unchanged.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual HttpResponse serve(std::string_view path) const = 0;
};

}  // namespace veltro::webview
