#include <curl/curl.h>

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "http.h"

namespace veltro::updater::detail {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::uint64_t max_header_bytes = 0;
  std::uint64_t header_bytes = 0;
  bool too_large = false;
  bool headers_too_large = false;
  bool sink_refused = false;
  // What the sink threw: carried past libcurl's C frames and thrown again once it has returned.
  std::exception_ptr thrown = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Every answer counts against the cap, an error page as much as a package.
  if (t.received + n > t.max_bytes) {
    t.too_large = true;
    return 0;  // a short count aborts the transfer
  }
  t.received += n;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 body is read; any other answer is judged by its status alone.
  if (status != 200) return n;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  try {
    if (!(*t.sink)(std::string_view(data, n), total)) {
      t.sink_refused = true;
      return 0;
    }
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // libcurl caps each header line but not how many come: a server could send lines until memory
  // runs out. Every answer's lines count, interim and redirect answers included.
  t.header_bytes += n;
  if (t.header_bytes > t.max_header_bytes) {
    t.headers_too_large = true;
    return 0;  // a short count aborts the transfer
  }
  return n;
}

class Easy {
 public:
  Easy() : curl_(curl_easy_init()) {}
  ~Easy() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

}  // namespace

Result<long> http_get(const std::string& url, const HttpLimits& limits, const BodySink& sink) {
  if (auto ok = check_url(url, limits.allow_loopback_http); !ok) {
    return std::unexpected(ok.error());
  }
  global_init_once();
  Easy easy;
  if (easy.get() == nullptr) return fail("the HTTP client could not start");
  CURL* c = easy.get();
  Transfer t{c, &sink, limits.max_bytes};
  t.max_header_bytes = limits.max_header_bytes;
  const char* protocols = limits.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // A redirect may only lead to https, whatever the first address was: a plain-http hop would
  // hand the answer to anyone on the path.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on any thread
  curl_easy_setopt(c, CURLOPT_USERAGENT, "veltro-updater");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  if (limits.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connect_timeout.count()));
  }
  if (limits.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  }
  if (limits.stall_timeout.count() > 0) {
    // Slower than min_rate bytes a second for this long counts as stalled (curl counts whole
    // seconds).
    const long seconds = static_cast<long>((limits.stall_timeout.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.min_rate));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  if (t.thrown) std::rethrow_exception(t.thrown);
  if (t.headers_too_large) {
    return fail("the headers from {} are larger than {} bytes", url, limits.max_header_bytes);
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer from {} is larger than {} bytes", url, limits.max_bytes);
  }
  if (t.sink_refused) return fail("the answer from {} could not be stored", url);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail("request to {} timed out", url);
  if (rc != CURLE_OK) return fail("request to {} failed: {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace veltro::updater::detail
