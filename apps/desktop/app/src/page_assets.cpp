#include "veltro/desktop/page_assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace veltro::desktop {

namespace {

constexpr std::string_view kCspHeader = "Content-Security-Policy";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Adds 'self' and `sources` to directive `name`, creating it at the end when missing.
void extend_directive(std::vector<std::vector<std::string>>& directives, std::string_view name,
                      const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const auto& d) { return !d.empty() && d.front() == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name)});
    it = directives.end() - 1;
  }
  if (std::find(it->begin() + 1, it->end(), "'self'") == it->end()) it->push_back("'self'");
  it->insert(it->end(), sources.begin(), sources.end());
}

webview::HttpResponse server_error(std::string_view key) {
  webview::HttpResponse r;
  r.status = 500;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "the page file " + std::string(key) + " is not in this program, nor is /index.html";
  return r;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The stored size is the first guess; text compresses about three to one, so the buffer
  // doubles a couple of times for a script.
  std::string out(std::max<std::size_t>(stored.size(), 64), '\0');
  std::size_t total = 0;
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    std::size_t avail_out = out.size() - total;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + total;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    total = out.size() - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean a damaged entry, not a second file.
        if (avail_in != 0) return std::nullopt;
        out.resize(total);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      default:  // truncated (needs more input) or corrupt
        return std::nullopt;
    }
  }
}

PageAssetTable::PageAssetTable(const EmbeddedPage& page, std::vector<CspHash> every_page,
                               std::vector<std::pair<std::string, std::vector<CspHash>>> by_page)
    : page_(page), every_page_(std::move(every_page)), by_page_(std::move(by_page)) {}

const EmbeddedFile* PageAssetTable::find(std::string_view key) const {
  if (page_.slots.empty()) return nullptr;
  const auto slot = page_.slots[page_key_hash(page_.seed, key) % page_.slots.size()];
  if (slot < 0 || static_cast<std::size_t>(slot) >= page_.files.size()) return nullptr;
  const EmbeddedFile& file = page_.files[static_cast<std::size_t>(slot)];
  return file.key == key ? &file : nullptr;
}

std::optional<std::string> PageAssetTable::get(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (file == nullptr) return std::nullopt;
  return brotli_decompress(file->stored);
}

std::vector<CspHash> PageAssetTable::hashes(std::string_view key) const {
  std::vector<CspHash> out = every_page_;
  for (const auto& [page, list] : by_page_) {
    if (page == key) out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string file_key_for_path(std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return "/" + path;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  // Module scripts need a JavaScript type: WebKit refuses them otherwise under nosniff.
  static constexpr std::array<Type, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& t : kTypes) {
    if (key.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view configured, const std::vector<CspHash>& hashes) {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  for (const auto& h : hashes) {
    (h.kind == CspHash::Kind::script ? scripts : styles).push_back(h.source);
  }
  if (scripts.empty() && styles.empty()) return std::string(configured);

  std::vector<std::vector<std::string>> directives;
  std::size_t start = 0;
  while (start <= configured.size()) {
    std::size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto tokens = split_tokens(trim(configured.substr(start, end - start)));
    if (!tokens.empty()) directives.push_back(std::move(tokens));
    start = end + 1;
  }
  extend_directive(directives, "script-src", scripts);
  extend_directive(directives, "style-src", styles);
  std::vector<std::string> texts;
  texts.reserve(directives.size());
  for (const auto& d : directives) texts.push_back(join(d, " "));
  return join(texts, "; ");
}

PageAssetSource::PageAssetSource(PageAssetTable table, std::string policy)
    : table_(std::move(table)), policy_(std::move(policy)) {
  for (const EmbeddedFile& file : table_.iterate()) {
    if (file.key.ends_with(".html")) {
      html_policies_.emplace_back(file.key, policy_with_hashes(policy_, table_.hashes(file.key)));
    }
  }
}

webview::HttpResponse PageAssetSource::serve(std::string_view path) const {
  const std::string key = file_key_for_path(path);
  // Any page path that names no file gets the page document: the page routes on its own.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    auto body = table_.get(candidate);
    if (!body) continue;
    webview::HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", std::string(content_type_for(candidate)));
    if (candidate.ends_with(".html")) {
      // The candidate is a file of the table, so its policy is in the list.
      const auto policy =
          std::ranges::find(html_policies_, candidate, &std::pair<std::string, std::string>::first);
      r.headers.emplace_back(std::string(kCspHeader), policy->second);
    }
    r.body = std::move(*body);
    return r;
  }
  return server_error(key);
}

}  // namespace veltro::desktop
