/*
 * Tests serving the desktop page from a table of Brotli-compressed files. A fixture class sorts
 * files by key and places each into a slot array twice the file count, indexed by a seeded key
 * hash, raising the seed until no two keys share a slot. Tests cover mapping request paths to file
 * keys with fallback to the page document, content types, a policy header only on HTML, merging of
 * policy hashes, strict single-stream decompression, and that the built-in table holds exactly the
 * files of the page directory on disk.
 */
#include "veltro/desktop/page_assets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "veltro/desktop/app_config.h"

namespace veltro::desktop {
namespace {

std::vector<std::uint8_t> compress(std::string_view plain) {
  // Sized by the encoder's worst case plus slack; size is in and out, and afterwards holds the
  // bytes actually written, so the resize trims.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a value.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A page table built the way the generator builds one, from plain files (or raw stored bytes).
class FixturePage {
 public:
  struct Entry {
    std::string key;
    std::vector<std::uint8_t> stored;
  };

  explicit FixturePage(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // Sorting makes the table independent of the order the entries were given in.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const auto& e : entries_) files_.push_back({e.key, e.stored});
    // At least two slots and twice the file count, e.g. seven files give fourteen slots, which
    // keeps a collision-free seed easy to find.
    const std::size_t count = std::max<std::size_t>(2, files_.size() * 2);
    // Each round clears the slots to -1 and retries with the next seed until one round places
    // every file without a clash.
    for (;; ++page_.seed) {
      slots_.assign(count, -1);
      bool clash = false;
      for (std::size_t i = 0; i < files_.size(); ++i) {
        auto& slot = slots_[page_key_hash(page_.seed, files_[i].key) % count];
        // Placement continues after a clash; only the round's outcome matters, and the next seed
        // starts from a fresh array.
        clash = clash || slot != -1;
        slot = static_cast<std::int16_t>(i);
      }
      if (!clash) break;
    }
    page_.slots = slots_;
    page_.files = files_;
  }
  static Entry file(std::string key, std::string_view plain) {
    // The stored bytes are the Brotli stream of plain.
    return {std::move(key), compress(plain)};
  }

  const EmbeddedPage& page() const { return page_; }

 private:
  std::vector<Entry> entries_;
  std::vector<EmbeddedFile> files_;
  std::vector<std::int16_t> slots_;
  EmbeddedPage page_;
};

// The page document, served for every path that names no file.
constexpr std::string_view kIndex = "<!doctype html><div id=root></div>";
constexpr std::string_view kCss = "body{color:red}";
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

FixturePage site() {
  return FixturePage(
      {FixturePage::file("/index.html", kIndex), FixturePage::file("/assets/app-1.css", kCss),
       FixturePage::file("/assets/app-1.js", "export{}"),
       FixturePage::file("/docs.html", "<p>docs</p>"),
       FixturePage::file("/guide/index.html", "<p>guide</p>"),
       FixturePage::file("/a b.svg", "<svg/>"), FixturePage::file("/icon.svg", "<svg></svg>")});
}

std::string header(const webview::HttpResponse& r, std::string_view name) {
  std::string found;
  int count = 0;
  for (const auto& [k, v] : r.headers) {
    if (k == name) {
      found = v;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << name;
  return count == 0 ? "<none>" : found;
}

// Every path gets 200: keys match after decoding and trimming a trailing slash, extensionless
// paths find a .html file or a directory's index.html, and anything else gets the page document.
TEST(PageAssetSource, PathsFallBackToThePageDocument) {
  const FixturePage fixture = site();
  const PageAssetSource source(PageAssetTable(fixture.page()), std::string(kPolicy));
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
    bool policy;
  };
  const Case cases[] = {
      {"", kIndex, "text/html; charset=utf-8", true},
      {"/", kIndex, "text/html; charset=utf-8", true},
      {"/index.html", kIndex, "text/html; charset=utf-8", true},
      {"/connection", kIndex, "text/html; charset=utf-8", true},
      {"/admin/users/7", kIndex, "text/html; charset=utf-8", true},
      {"/assets/app-1.css", kCss, "text/css; charset=utf-8", false},
      {"/assets/app-1.css/", kCss, "text/css; charset=utf-8", false},
      {"/assets%2Fapp-1.css", kCss, "text/css; charset=utf-8", false},
      {"/assets/app-1.js", "export{}", "text/javascript; charset=utf-8", false},
      {"/docs", "<p>docs</p>", "text/html; charset=utf-8", true},
      {"/guide", "<p>guide</p>", "text/html; charset=utf-8", true},
      {"/guide/", "<p>guide</p>", "text/html; charset=utf-8", true},
      {"/a%20b.svg", "<svg/>", "image/svg+xml", false},
      {"/icon.svg", "<svg></svg>", "image/svg+xml", false},
      {"/assets/missing.js", kIndex, "text/html; charset=utf-8", true},
      {"/..%2F..%2Fetc%2Fpasswd", kIndex, "text/html; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = source.serve(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.policy ? std::string(kPolicy) : "<none>");
  }
}

TEST(PageAssetSource, NothingToServeIsA500InPlainText) {
  auto broken_index = FixturePage::file("/index.html", kIndex);
  // Halving the stored bytes truncates the stream, so the page document cannot be produced.
  broken_index.stored.resize(broken_index.stored.size() / 2);
  struct Case {
    const char* name;
    FixturePage fixture;
  };
  const Case cases[] = {
      {"no page document", FixturePage({FixturePage::file("/app.css", kCss)})},
      {"page document does not decompress", FixturePage({broken_index})},
      {"empty table", FixturePage({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageAssetSource source(PageAssetTable(c.fixture.page()), std::string(kPolicy));
    const auto r = source.serve("/connection");
    // Each case gives 500 in plain text with no policy header and a non-empty explanation.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>");
    EXPECT_FALSE(r.body.empty());
  }
}

TEST(PageAssetSource, AFileThatDoesNotDecompressCountsAsMissing) {
  auto broken = FixturePage::file("/app.css", kCss);
  // Extra bytes after the stream make get report the file as absent, so serving falls back to the
  // page document.
  broken.stored.push_back(0);  // bytes after the end of the stream
  const FixturePage fixture({FixturePage::file("/index.html", kIndex), broken});
  const PageAssetTable table(fixture.page());
  EXPECT_EQ(table.get("/app.css"), std::nullopt);
  const PageAssetSource source(PageAssetTable(fixture.page()), std::string(kPolicy));
  EXPECT_EQ(source.serve("/app.css").body, kIndex);
}

TEST(PageAssetTable, HashesForEveryPageComeBeforeThePagesOwn) {
  const FixturePage fixture = site();
  const CspHash a{CspHash::Kind::script, "'sha256-a'"};
  const CspHash b{CspHash::Kind::style, "'sha256-b'"};
  const CspHash c{CspHash::Kind::script, "'sha256-c'"};
  // An empty per-page list for index.html adds nothing to the shared hashes.
  const PageAssetTable table(fixture.page(), {a, b}, {{"/index.html", {}}, {"/docs.html", {c}}});
  EXPECT_EQ(table.hashes("/index.html"), (std::vector<CspHash>{a, b}));
  EXPECT_EQ(table.hashes("/docs.html"), (std::vector<CspHash>{a, b, c}));
  // Served: the configured policy extended by them, on HTML only.
  const PageAssetSource source(PageAssetTable(fixture.page(), {a}, {{"/docs.html", {c}}}),
                               std::string(kPolicy));
  // /docs resolves to /docs.html, getting shared a and its own c; the configured text has no
  // script-src, so one is appended with 'self' first.
  EXPECT_EQ(header(source.serve("/docs"), "Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-a' "
            "'sha256-c'");
  // The SVG is not HTML, so no policy header is sent.
  EXPECT_EQ(header(source.serve("/icon.svg"), "Content-Security-Policy"), "<none>");
}

TEST(PolicyWithHashes, AddsSelfAndTheHashesToTheirDirectives) {
  using K = CspHash::Kind;
  struct Case {
    const char* name;
    std::string_view configured;
    std::vector<CspHash> hashes;
    std::string_view served;
  };
  // Hashes go to script-src or style-src by kind; an existing directive is extended in place with
  // 'self' added if absent, and a missing one is appended after "; " starting with 'self'.
  const Case cases[] = {
      {"no hashes: the configured text as it is",
       "default-src 'self';  img-src data:",
       {},
       "default-src 'self';  img-src data:"},
      {"script-src created",
       "default-src 'self'; img-src data:",
       {{K::script, "'sha256-1'"}, {K::script, "'sha256-2'"}, {K::script, "'sha256-3'"}},
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-1' 'sha256-2' 'sha256-3'"},
      {"script-src without 'self' extended",
       "script-src https://cdn.example; default-src 'none'",
       {{K::script, "'sha256-1'"}},
       "script-src https://cdn.example 'self' 'sha256-1'; default-src 'none'"},
      {"'self' not repeated",
       "script-src 'self'",
       {{K::script, "'sha256-1'"}},
       "script-src 'self' 'sha256-1'"},
      {"styles apart from scripts",
       "style-src 'self' 'unsafe-inline'",
       {{K::style, "'sha256-s'"}, {K::script, "'sha256-j'"}},
       "style-src 'self' 'unsafe-inline' 'sha256-s'; script-src 'self' 'sha256-j'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy_with_hashes(c.configured, c.hashes), c.served);
  }
}

TEST(FileKeyForPath, DecodesTrimsAndRoots) {
  // An empty path or "/" names the index; decoding comes before trimming, so "/%2F" becomes "//"
  // and then "/"; invalid or incomplete escapes are kept literally.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},  {"/", "/index.html"}, {"//", "/"},
      {"/a/", "/a"},        {"a.js", "/a.js"},    {"/assets/x.js", "/assets/x.js"},
      {"/a%20b", "/a b"},   {"/%2e%2E", "/.."},   {"/100%", "/100%"},
      {"/%zz%4", "/%zz%4"}, {"/%2F", "/"},        {"/caf%C3%A9", "/caf\xc3\xa9"},
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(file_key_for_path(path), key) << path;
  }
}

TEST(ContentTypeFor, ByExtension) {
  // Chosen only by extension: ".jsx" is not ".js", and an unknown or missing extension gives a
  // generic binary type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-x.js", "text/javascript; charset=utf-8"},
      {"/assets/index-x.css", "text/css; charset=utf-8"},
      {"/veltro-icon.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/data.json", "application/json"},
      {"/blob", "application/octet-stream"},
      {"/x.jsx", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(BrotliDecompress, OneCompleteStreamOnly) {
  const std::string plain(100000, 'v');
  // A 100000-byte repetitive input; dropping its last byte or appending one after the stream's end
  // must both fail, as must empty input.
  auto stored = compress(plain);
  EXPECT_EQ(brotli_decompress(stored), plain);
  auto truncated = stored;
  truncated.pop_back();
  EXPECT_EQ(brotli_decompress(truncated), std::nullopt);
  auto trailing = stored;
  trailing.push_back(0x3b);
  EXPECT_EQ(brotli_decompress(trailing), std::nullopt);
  EXPECT_EQ(brotli_decompress({}), std::nullopt);
}

// ---- The table built into the program. --------------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
  // Binary mode and stream-buffer iterators read the exact bytes, without newline translation.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPage, HoldsEveryFileOfTheBuiltPageCompressed) {
  namespace fs = std::filesystem;
  // The directory comes from a macro defined at build time.
  const fs::path dir = VELTRO_TEST_PAGE_DIR;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      // Keys take the form of a leading slash plus the relative path with forward slashes, to
      // compare with embedded keys.
      on_disk.insert("/" + fs::relative(entry.path(), dir).generic_string());
    }
  }
  const PageAssetTable table(embedded_page());
  std::set<std::string> embedded;
  std::size_t stored = 0, plain = 0;
  for (const auto& file : table.iterate()) {
    SCOPED_TRACE(file.key);
    embedded.insert(std::string(file.key));
    const auto body = table.get(file.key);
    ASSERT_TRUE(body);
    // substr(1) drops the key's leading slash so it joins under the directory.
    EXPECT_EQ(*body, read_file(dir / std::string(file.key).substr(1)));
    stored += file.stored.size();
    plain += body->size();
  }
  EXPECT_EQ(embedded, on_disk);
  EXPECT_EQ(embedded.size(), 6u);
  EXPECT_TRUE(embedded.contains("/index.html"));
  EXPECT_TRUE(embedded.contains("/veltro-icon.svg"));
  // The compressed total must be under half the plain total.
  EXPECT_LT(stored * 2, plain);
  // No hashes are configured for the built-in page document.
  EXPECT_EQ(table.hashes("/index.html"), std::vector<CspHash>{});
}

TEST(EmbeddedPage, ServedUnderTheConfiguredPolicy) {
  const PageAssetSource source{PageAssetTable(embedded_page()),
                               std::string(kContentSecurityPolicy)};
  // Each of these resolves to the page document, which must contain the root element.
  for (const auto path : {"", "/", "/connection", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto r = source.serve(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("id=\"root\""), std::string::npos);
    // The window layer injects no inline script, so nothing is added to the configured text.
    EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy);
  }
  for (const auto& file : source.table().iterate()) {
    // The page document is skipped because, being HTML, it carries the policy header.
    if (file.key == "/index.html") continue;
    SCOPED_TRACE(file.key);
    const auto r = source.serve(file.key);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>");
    // Every other built-in file must have an extension with a known content type.
    EXPECT_NE(header(r, "Content-Type"), "application/octet-stream");
  }
}

}  // namespace
}  // namespace veltro::desktop
