// The updater's HTTP transport on Windows: WinHTTP, the system's own client, with the system's
// certificate store and proxy settings. The same rules as the libcurl transport: https only (plain
// http only to a loopback host when the limits allow it), redirects only from https to https, a
// time-out, a minimum rate and a size cap on every answer, headers included.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "http.h"
#include "transfers.h"
#include "veltro/base/bytes.h"
#include "veltro/updater/lifetime.h"

namespace veltro::updater::detail {
namespace {

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, InternetCloser>;

DWORD clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;  // WinHTTP: zero is "no time-out"
  if (ms.count() > 0x7FFFFFFF) return 0x7FFFFFFF;
  return static_cast<DWORD>(ms.count());
}

bool set_dword(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof(value)) != FALSE;
}

// The system's text for a WinHTTP error code (its messages live in winhttp.dll).
std::string error_text(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "timed out";
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    const auto utf8 = utf16_to_utf8(std::u16string(text, text + n));
    if (utf8) out = *utf8;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = fmt::format("error {}", code);
  return out;
}

// The request handle of a transfer that the end of the program may close under it: closing it is
// the one way to end a blocking WinHTTP call from another thread. Whoever closes it first owns
// that; the transfer's own close is skipped once the end has closed it.
class ClosableRequest {
 public:
  explicit ClosableRequest(HINTERNET request) : request_(request) {}
  ~ClosableRequest() {
    if (request_ != nullptr && !closed_by_end_.load()) WinHttpCloseHandle(request_);
  }
  ClosableRequest(const ClosableRequest&) = delete;
  ClosableRequest& operator=(const ClosableRequest&) = delete;
  HINTERNET get() const { return request_; }
  // Called by the end of the program, under the registry's lock, while the transfer runs.
  void close_for_end() {
    if (!closed_by_end_.exchange(true)) WinHttpCloseHandle(request_);
  }

 private:
  HINTERNET request_;
  std::atomic<bool> closed_by_end_{false};
};

}  // namespace

Result<long> http_get(const std::string& url, std::string_view what, const HttpLimits& limits,
                      const BodySink& sink) {
  if (auto ok = check_url(url, limits.allow_loopback_http); !ok) {
    return fail("refusing {}: {}", what, ok.error().message());
  }
  // The system's certificate store is WinHTTP's only one.
  if (!limits.ca_file.empty()) return fail("this HTTP client takes no certificate file");
  const RunningTransfer* running = nullptr;
  const auto failed = [&what, &limits, &running](DWORD code) -> Result<long> {
    if (running != nullptr && running->stopped()) return fail("{}", kProgramEnding);
    // WSAETIMEDOUT: Wine's WinHTTP hands on the socket's own code.
    constexpr DWORD kSocketTimedOut = 10060;
    if (code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut) {
      return fail("request to {} timed out", what);
    }
    if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
      return fail("the headers from {} are larger than {} bytes", what, limits.max_header_bytes);
    }
    return fail("request to {} failed: {}", what, error_text(code));
  };
  const auto wide16 = utf8_to_utf16(url);
  if (!wide16) return fail("refusing {}: not an address", what);
  const std::wstring wide(wide16->begin(), wide16->end());

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return failed(GetLastError());
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // Two parsers read the address; whatever ours made of it, plain http needs the tests' leave.
  if (!secure && !limits.allow_loopback_http) {
    return fail("refusing {}: not an https address", what);
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle session(WinHttpOpen(L"veltro-updater", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Before Windows 8.1 the automatic proxy type does not exist.
    session.reset(WinHttpOpen(L"veltro-updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return failed(GetLastError());
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed(GetLastError());
  ClosableRequest request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             secure ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) return failed(GetLastError());
  // From here on the end of the program may close the request under a blocking call, which then
  // fails; a call made after that on the closed handle fails as well. The registration ends
  // before the request is closed here.
  auto registered = RunningTransfer::start([&request] { request.close_for_end(); });
  if (!registered) return std::unexpected(registered.error());
  running = &*registered;
  // A blocking read ends after the receive time-out without data; the rate and the whole
  // exchange's time are checked between reads below.
  const DWORD receive =
      clamp_ms(limits.stall_timeout.count() > 0 ? limits.stall_timeout : limits.total_timeout);
  const DWORD connect = clamp_ms(limits.connect_timeout);
  if (!WinHttpSetTimeouts(request.get(), static_cast<int>(connect), static_cast<int>(connect),
                          static_cast<int>(receive), static_cast<int>(receive)) ||
      !set_dword(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive)) {
    return failed(GetLastError());
  }
  // From https only to https; from plain http (loopback, tests only) never: WinHTTP has no
  // "https only" policy for a plain start.
  const DWORD policy = secure ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                              : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  const DWORD header_cap =
      static_cast<DWORD>(std::min<std::uint64_t>(limits.max_header_bytes, 0x7FFFFFFF));
  if (!set_dword(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, policy) ||
      !set_dword(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 5) ||
      !set_dword(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, header_cap) ||
      !set_dword(request.get(), WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, header_cap)) {
    return failed(GetLastError());
  }
  // Certificate and host name checks are WinHTTP's defaults; no SECURITY_FLAG_IGNORE_* is set.

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto past_deadline = [&] {
    return limits.total_timeout.count() > 0 && Clock::now() - start > limits.total_timeout;
  };
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return failed(GetLastError());
  }
  if (past_deadline()) return fail("request to {} timed out", what);
  // The header cap once more, by our own count: not every WinHTTP honours the option (Wine's
  // does not).
  DWORD header_size = 0;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &header_size, WINHTTP_NO_HEADER_INDEX);
  if (header_size / sizeof(wchar_t) > limits.max_header_bytes) {
    return fail("the headers from {} are larger than {} bytes", what, limits.max_header_bytes);
  }

  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(GetLastError());
  }
  std::optional<std::uint64_t> total;
  std::array<wchar_t, 32> length_text{};
  DWORD length_size = sizeof(length_text) - sizeof(wchar_t);
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                          length_text.data(), &length_size, WINHTTP_NO_HEADER_INDEX)) {
    std::uint64_t n = 0;
    bool digits = length_size > 0;
    for (const wchar_t* p = length_text.data(); *p != 0; ++p) {
      if (*p < L'0' || *p > L'9' || n > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(*p - L'0');
    }
    if (digits) total = n;
  }
  if (total && *total > limits.max_bytes) {
    return fail("the answer from {} is larger than {} bytes", what, limits.max_bytes);
  }

  // Every answer counts against the cap, an error page as much as a package; only a 200 body is
  // handed on.
  std::uint64_t received = 0;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    // Ask what has arrived first: a read for more may wait until it has all of it, and a
    // trickling server would then be measured only at the end.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) return failed(GetLastError());
    if (available == 0) break;
    DWORD n = 0;
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!WinHttpReadData(request.get(), buffer.data(), want, &n)) return failed(GetLastError());
    if (n == 0) break;
    received += n;
    if (received > limits.max_bytes) {
      return fail("the answer from {} is larger than {} bytes", what, limits.max_bytes);
    }
    if (status == 200 && !sink(std::string_view(buffer.data(), n), total)) {
      return fail("the answer from {} could not be stored", what);
    }
    if (running->stopped()) return fail("{}", kProgramEnding);
    if (past_deadline()) return fail("request to {} timed out", what);
    // A server that trickles a byte at a time never trips the receive time-out: measure the
    // rate over each stall window.
    window_bytes += n;
    if (limits.stall_timeout.count() > 0) {
      const auto elapsed = Clock::now() - window_start;
      if (elapsed >= limits.stall_timeout) {
        const auto seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(window_bytes) < static_cast<double>(limits.min_rate) * seconds) {
          return fail("request to {} timed out", what);
        }
        window_start = Clock::now();
        window_bytes = 0;
      }
    }
  }
  return static_cast<long>(status);
}

}  // namespace veltro::updater::detail

namespace veltro::updater {

Result<void> set_up_http() {
  return {};  // WinHTTP needs no global set-up
}

}  // namespace veltro::updater
