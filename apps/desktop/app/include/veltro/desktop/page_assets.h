// The embedded page: the table of compressed files (PageAssetTable) and the rules by which the
// window's requests to the application scheme are answered from it (PageAssetSource): path
// decoding and fallbacks, the content type from the extension, the content security policy on
// HTML only, and a plain-text 500 when nothing can be served.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltro/desktop/page_data.h"
#include "veltro/webview/assets.h"

namespace veltro::desktop {

// A source expression for the policy: "'sha256-<base64>'", for a script or a style sheet.
struct CspHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string source;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

class PageAssetTable {
 public:
  // `every_page`: hashes of inline scripts and styles that the window layer puts into every
  // document; `by_page`: a document's own. Our window layer injects its scripts as user scripts,
  // which the policy does not govern, so the program's table carries none; the default page entry
  // "/index.html" with an empty list says the page has no inline script either.
  explicit PageAssetTable(const EmbeddedPage& page, std::vector<CspHash> every_page = {},
                          std::vector<std::pair<std::string, std::vector<CspHash>>> by_page = {
                              {"/index.html", {}}});

  // The file's plain bytes; nothing when the key is absent or its stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // Every (key, stored bytes) entry, in table order.
  std::span<const EmbeddedFile> iterate() const { return page_.files; }
  // The hashes for every page followed by the page's own.
  std::vector<CspHash> hashes(std::string_view key) const;

 private:
  const EmbeddedFile* find(std::string_view key) const;

  EmbeddedPage page_;
  std::vector<CspHash> every_page_;
  std::vector<std::pair<std::string, std::vector<CspHash>>> by_page_;
};

// Serves the table under the configured policy.
class PageAssetSource final : public webview::AssetSource {
 public:
  PageAssetSource(PageAssetTable table, std::string policy);

  webview::HttpResponse serve(std::string_view path) const override;

  const PageAssetTable& table() const { return table_; }
  const std::string& policy() const { return policy_; }

 private:
  PageAssetTable table_;
  std::string policy_;
  // Each HTML file's policy, computed once: neither the table nor the policy changes.
  std::vector<std::pair<std::string, std::string>> html_policies_;
};

// %XX sequences decoded; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// The file key for a request path: decoded, one trailing "/" dropped, empty -> "index.html",
// then "/" and the path without its leading "/".
std::string file_key_for_path(std::string_view request_path);

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", "image/svg+xml", ...;
// "application/octet-stream" for an extension not listed.
std::string_view content_type_for(std::string_view key);

// The policy an HTML document is sent with: the configured one, and when there are hashes, a
// script-src (style-src) directive holding 'self' and them, created if missing. With no hashes,
// the configured text unchanged.
std::string policy_with_hashes(std::string_view configured, const std::vector<CspHash>& hashes);

// brotli (RFC 7932): exactly one stream, nothing after it; nothing on any fault.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace veltro::desktop
