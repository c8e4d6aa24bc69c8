// The updater's HTTP transport on Windows: WinHTTP, the system's own client, with the system's
// certificate store and proxy settings. The same rules as the libcurl transport: https only (plain
// http only to a loopback host when the limits allow it), redirects only from https to https, a
// time-out, a minimum rate and a size cap on every answer, headers included.
//
// WinHTTP runs in its asynchronous mode, driven one step at a time as if it blocked: in that mode,
// and only in it, closing a request's handle from another thread is the documented way to end the
// request, which the end of the program needs. Closing it under a synchronous call races the call
// itself (Microsoft's own advice is not to).
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

// One request's side of WinHTTP's callbacks. It outlives the request handle: WinHTTP may call back
// for a closed handle until its last notice, HANDLE_CLOSING, which releases WinHTTP's share.
struct RequestState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;  // the pending operation completed
  // The request was closed: its waiter gives up at once. Set under the request's call lock too,
  // where it keeps every later call off the closed handle.
  bool closed = false;
  DWORD completion = 0;  // its notice
  DWORD value = 0;       // bytes available or read
  DWORD error = 0;       // its error, for REQUEST_ERROR
  // The buffer a read fills: a read that completes after its caller gave up still writes here.
  std::array<char, 64 * 1024> buffer{};
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* share = reinterpret_cast<std::shared_ptr<RequestState>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete share;
    return;
  }
  RequestState& state = **share;
  DWORD value = 0;
  DWORD error = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      value = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      value = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    default:
      return;
  }
  {
    std::lock_guard lock(state.mutex);
    state.done = true;
    state.completion = status;
    state.value = value;
    state.error = error;
  }
  state.done_cv.notify_all();
}

// The request handle and its state. Every call on the handle and its close are made under one
// lock, so that the end of the program never closes it in the middle of a call, and no call is
// made once it is closed (WinHTTP forbids both).
class AsyncRequest {
 public:
  explicit AsyncRequest(HINTERNET connection, const wchar_t* path, bool secure)
      : state_(std::make_shared<RequestState>()) {
    handle_ = WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (handle_ == nullptr) return;
    // WinHTTP's share of the state, released by the handle's last notice.
    auto* share = new std::shared_ptr<RequestState>(state_);
    context_ = reinterpret_cast<DWORD_PTR>(share);
    if (!WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof(context_))) {
      WinHttpCloseHandle(handle_);
      handle_ = nullptr;
      delete share;
    }
  }
  ~AsyncRequest() { close(); }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  bool valid() const { return handle_ != nullptr; }
  // The value the callbacks know the request by; sending the request names it again.
  DWORD_PTR context() const { return context_; }

  // Runs `call` on the open handle; false, with ERROR_WINHTTP_OPERATION_CANCELLED, once it is
  // closed.
  template <typename Call>
  bool with_handle(const Call& call) {
    std::lock_guard lock(call_mutex_);
    if (state_->closed) {
      SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
      return false;
    }
    return call(handle_) != FALSE;
  }

  // Starts an operation with `call` and waits for its completion until `deadline`; the notice and
  // its value, or an error code (the call's own, REQUEST_ERROR's, or ERROR_WINHTTP_TIMEOUT at the
  // deadline, when the request is closed).
  template <typename Call>
  std::pair<DWORD, DWORD> run(const Call& call,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      std::lock_guard lock(state_->mutex);
      state_->done = false;
    }
    if (!with_handle(call)) return {0, GetLastError()};
    std::unique_lock lock(state_->mutex);
    // Closed, the request gives up at once: WinHTTP may take until its own time-out to notice
    // (Wine's does), and its late notices land in the state, which stays until the last of them.
    const auto completed = [this] { return state_->done || state_->closed; };
    if (deadline) {
      if (!state_->done_cv.wait_until(lock, *deadline, completed)) {
        lock.unlock();
        close();
        return {0, ERROR_WINHTTP_TIMEOUT};
      }
    } else {
      state_->done_cv.wait(lock, completed);
    }
    if (!state_->done) return {0, ERROR_WINHTTP_OPERATION_CANCELLED};
    if (state_->completion == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return {0, state_->error};
    return {state_->completion, state_->value};
  }

  char* buffer() { return state_->buffer.data(); }
  DWORD buffer_size() const { return static_cast<DWORD>(state_->buffer.size()); }

  // Ends the request: a pending operation completes with ERROR_WINHTTP_OPERATION_CANCELLED. From
  // any thread; once only.
  void close() {
    std::lock_guard lock(call_mutex_);
    if (state_->closed || handle_ == nullptr) return;
    WinHttpCloseHandle(handle_);
    {
      std::lock_guard state_lock(state_->mutex);
      state_->closed = true;
    }
    state_->done_cv.notify_all();
  }

 private:
  std::shared_ptr<RequestState> state_;
  std::mutex call_mutex_;
  HINTERNET handle_ = nullptr;
  DWORD_PTR context_ = 0;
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
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) {
    // Before Windows 8.1 the automatic proxy type does not exist.
    session.reset(WinHttpOpen(L"veltro-updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!session) return failed(GetLastError());
  // Every handle made from the session reports to on_status; only the request has a context.
  if (WinHttpSetStatusCallback(
          session.get(), &on_status,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return failed(GetLastError());
  }
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed(GetLastError());
  AsyncRequest request(connection.get(), path.c_str(), secure);
  if (!request.valid()) return failed(GetLastError());
  // From here on the end of the program may close the request, which ends whatever it waits for.
  // The registration ends before the request is closed here.
  auto registered = RunningTransfer::start([&request] { request.close(); });
  if (!registered) return std::unexpected(registered.error());
  running = &*registered;

  // A wait for the server ends after the receive time-out without data; the rate and the whole
  // exchange's time are checked between reads below, and bound every wait.
  const DWORD receive =
      clamp_ms(limits.stall_timeout.count() > 0 ? limits.stall_timeout : limits.total_timeout);
  const DWORD connect = clamp_ms(limits.connect_timeout);
  // From https only to https; from plain http (loopback, tests only) never: WinHTTP has no
  // "https only" policy for a plain start.
  const DWORD policy = secure ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                              : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  const DWORD header_cap =
      static_cast<DWORD>(std::min<std::uint64_t>(limits.max_header_bytes, 0x7FFFFFFF));
  const bool configured = request.with_handle([&](HINTERNET h) {
    return WinHttpSetTimeouts(h, static_cast<int>(connect), static_cast<int>(connect),
                              static_cast<int>(receive), static_cast<int>(receive)) &&
           set_dword(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive) &&
           set_dword(h, WINHTTP_OPTION_REDIRECT_POLICY, policy) &&
           set_dword(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 5) &&
           set_dword(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, header_cap) &&
           set_dword(h, WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, header_cap);
  });
  if (!configured) return failed(GetLastError());
  // Certificate and host name checks are WinHTTP's defaults; no SECURITY_FLAG_IGNORE_* is set.

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limits.total_timeout.count() > 0) deadline = start + limits.total_timeout;
  const auto past_deadline = [&] { return deadline && Clock::now() > *deadline; };

  if (auto sent = request.run(
          [context = request.context()](HINTERNET h) {
            return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                      0, 0, context);
          },
          deadline);
      sent.first == 0) {
    return failed(sent.second);
  }
  if (auto received =
          request.run([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); }, deadline);
      received.first == 0) {
    return failed(received.second);
  }
  if (past_deadline()) return fail("request to {} timed out", what);
  // The header cap once more, by our own count: not every WinHTTP honours the option (Wine's
  // does not).
  DWORD header_size = 0;
  request.with_handle([&](HINTERNET h) {
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &header_size, WINHTTP_NO_HEADER_INDEX);
    return TRUE;
  });
  if (header_size / sizeof(wchar_t) > limits.max_header_bytes) {
    return fail("the headers from {} are larger than {} bytes", what, limits.max_header_bytes);
  }

  DWORD status = 0;
  if (!request.with_handle([&](HINTERNET h) {
        DWORD size = sizeof(status);
        return WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX);
      })) {
    return failed(GetLastError());
  }
  // No body follows these answers, whatever length they announce (RFC 9110, 6.4.1).
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  // A transfer coding overrides a Content-Length beside it (RFC 9112, 6.3): the answer's length
  // is then its chunks'. Asked without a buffer, a header that is there answers "insufficient
  // buffer"; one that is not, "header not found".
  const bool transfer_coded = request.with_handle([](HINTERNET h) {
    DWORD size = 0;
    const BOOL got =
        WinHttpQueryHeaders(h, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    return got == FALSE && GetLastError() == ERROR_INSUFFICIENT_BUFFER ? TRUE : FALSE;
  });
  std::optional<std::uint64_t> total;
  std::array<wchar_t, 32> length_text{};
  DWORD length_size = sizeof(length_text) - sizeof(wchar_t);
  if (request.with_handle([&](HINTERNET h) {
        return WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                   length_text.data(), &length_size, WINHTTP_NO_HEADER_INDEX);
      })) {
    std::uint64_t n = 0;
    bool digits = length_size > 0;
    for (const wchar_t* p = length_text.data(); *p != 0; ++p) {
      if (*p < L'0' || *p > L'9' || n > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(*p - L'0');
    }
    if (digits && !bodiless && !transfer_coded) total = n;
  }
  if (total && *total > limits.max_bytes) {
    return fail("the answer from {} is larger than {} bytes", what, limits.max_bytes);
  }

  // Every answer counts against the cap, an error page as much as a package; only a 200 body is
  // handed on.
  std::uint64_t received = 0;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  for (;;) {
    // Ask what has arrived first: a read for more may wait until it has all of it, and a
    // trickling server would then be measured only at the end.
    const auto available =
        request.run([](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); }, deadline);
    if (available.first == 0) return failed(available.second);
    if (available.second == 0) break;
    const DWORD want = std::min(available.second, request.buffer_size());
    const auto read = request.run(
        [&](HINTERNET h) { return WinHttpReadData(h, request.buffer(), want, nullptr); }, deadline);
    if (read.first == 0) return failed(read.second);
    const DWORD n = read.second;
    if (n == 0) break;
    received += n;
    if (received > limits.max_bytes) {
      return fail("the answer from {} is larger than {} bytes", what, limits.max_bytes);
    }
    if (status == 200 && !sink(std::string_view(request.buffer(), n), total)) {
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
  // WinHTTP ends an answer whose connection closed early, cleanly or by a reset, as if it were
  // whole: the reads report no more data and no error. Only our own count tells a cut-short
  // answer from a complete one, and a cut-short one is a failed transfer, never a document.
  if (total && received < *total) {
    return fail("request to {} failed: the connection closed after {} of the {} bytes announced",
                what, received, *total);
  }
  return static_cast<long>(status);
}

}  // namespace veltro::updater::detail

namespace veltro::updater {

Result<void> set_up_http() {
  return {};  // WinHTTP needs no global set-up
}

}  // namespace veltro::updater
