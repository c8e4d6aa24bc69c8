#include <curl/curl.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "http.h"
#include "transfers.h"
#include "veltro/updater/lifetime.h"

namespace veltro::updater::detail {
namespace {

// curl_global_init's outcome: CURLE_OK once it has run and worked.
std::atomic<int> g_set_up{-1};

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

// One transfer on a multi handle of its own: its wait for the network is curl_multi_poll, which
// curl_multi_wakeup from another thread ends at once. curl_easy_perform's own wait could only be
// ended from inside by a progress callback, up to a second later.
class Multi {
 public:
  explicit Multi(CURL* easy) : multi_(curl_multi_init()), easy_(easy) {
    if (multi_ != nullptr && curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }
  ~Multi() {
    if (multi_ == nullptr) return;
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Runs the transfer to its end, or until `running` is stopped: CURLE_OK or libcurl's code, or
// nothing when it was stopped.
std::optional<CURLcode> perform(const Multi& multi, const RunningTransfer& running) {
  int active = 1;
  while (!running.stopped()) {
    if (curl_multi_perform(multi.get(), &active) != CURLM_OK) return CURLE_FAILED_INIT;
    if (active == 0) break;
    // libcurl's own time-outs wake it as well; the second is only the longest single sleep.
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
  }
  if (running.stopped()) return std::nullopt;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

Result<long> http_get(const std::string& url, std::string_view what, const HttpLimits& limits,
                      const BodySink& sink) {
  if (auto ok = check_url(url, limits.allow_loopback_http); !ok) {
    return fail("refusing {}: {}", what, ok.error().message());
  }
  if (g_set_up.load() != CURLE_OK) return fail("the HTTP client is not set up");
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
  if (!limits.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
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

  const Multi multi(c);
  if (multi.get() == nullptr) return fail("the HTTP client could not start");
  // The end of the program wakes the wait; the registration ends before the multi handle does.
  auto running = RunningTransfer::start([m = multi.get()] { curl_multi_wakeup(m); });
  if (!running) return std::unexpected(running.error());
  const std::optional<CURLcode> done = perform(multi, *running);
  if (t.thrown) std::rethrow_exception(t.thrown);
  if (!done) return fail("{}", kProgramEnding);
  const CURLcode rc = *done;
  if (t.headers_too_large) {
    return fail("the headers from {} are larger than {} bytes", what, limits.max_header_bytes);
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer from {} is larger than {} bytes", what, limits.max_bytes);
  }
  if (t.sink_refused) return fail("the answer from {} could not be stored", what);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail("request to {} timed out", what);
  if (rc != CURLE_OK) return fail("request to {} failed: {}", what, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace veltro::updater::detail

namespace veltro::updater {

Result<void> set_up_http() {
  static std::once_flag once;
  std::call_once(once, [] { detail::g_set_up.store(curl_global_init(CURL_GLOBAL_DEFAULT)); });
  const int code = detail::g_set_up.load();
  if (code != CURLE_OK) {
    return fail("the HTTP client could not be set up: {}",
                curl_easy_strerror(static_cast<CURLcode>(code)));
  }
  return {};
}

}  // namespace veltro::updater
