// The accept loop and the connection loop of the helper's server, over either transport.
#include "veltro/helper/pipe.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "veltro/base/bytes.h"
#include "veltro/base/secret.h"
#include "veltro/helper/log.h"

namespace veltro::helper {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A request line may carry the session token: every buffer that held one is wiped before it is
// released or reused.
using LineBuffer = std::vector<char, ZeroizingAllocator<char>>;

void wipe(LineBuffer& buffer) {
  secure_zero(buffer.data(), buffer.size());
  buffer.clear();
}

// The client closed its end in order. A reset is not an end but a failure: what came before it
// may be cut short.
bool is_end_of_input(const std::error_code& error) {
  return !error || error == asio::error::eof
#ifdef _WIN32
         || error.value() == 109  // ERROR_BROKEN_PIPE: how a pipe reports its client's close
#endif
      ;
}

// Keeps a client from holding the server: in the server's stop rounds it looks at the stop flag
// and at how long the reply being written has waited, and when either says so it aborts what is
// pending on the instance. A silent client (a read that never completes) and one that reads no
// more (a write that never completes) would otherwise keep a stop, and so the service's stop,
// uninstall and upgrade, waiting for ever.
//
// A cancel can find nothing to abort: a read or a write that has completed in the system but whose
// completion still waits in the queue behind the watch's timer (CancelIoEx then fails with
// ERROR_NOT_FOUND). Its handler then runs as if nothing had been decided, and may start another
// operation: a read for the rest of a partial line, the next piece of a reply. So once the watch
// has decided, the reader asks it before every read (ended()), and the watch cancels again in
// every round until the connection is gone, which catches a transport's own follow-up operation
// (the rest of a reply's write) within a round.
class ConnectionWatch {
 public:
  ConnectionWatch(asio::io_context& io, PipeInstance& instance, StopFlag stop,
                  std::chrono::milliseconds reply_limit)
      : state_(std::make_shared<State>(io, instance, std::move(stop), reply_limit)) {
    arm(state_);
  }
  ~ConnectionWatch() {
    // The timer's handler may already be queued: it must not touch the instance from now on.
    state_->active = false;
    state_->timer.cancel();
  }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  void writing(bool on) {
    state_->write_started = on ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
  }
  bool ended() const { return state_->ending != Ending::none; }
  // Why the watch ended the connection: a stop is an orderly end, a reply left untaken a failure.
  Result<void> outcome() const {
    if (state_->ending == Ending::reply_not_taken) {
      return fail("the client took no reply for {} ms", state_->reply_limit.count());
    }
    return {};
  }

 private:
  enum class Ending { none, stop, reply_not_taken };

  struct State {
    State(asio::io_context& io, PipeInstance& i, StopFlag s, std::chrono::milliseconds limit)
        : timer(io), instance(i), stop(std::move(s)), reply_limit(limit) {}
    asio::steady_timer timer;
    PipeInstance& instance;
    StopFlag stop;
    std::chrono::milliseconds reply_limit;
    std::optional<std::chrono::steady_clock::time_point> write_started;
    Ending ending = Ending::none;
    bool active = true;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_after(kStopRound);
    state->timer.async_wait([state](std::error_code error) {
      if (error || !state->active) return;
      if (state->ending == Ending::none) {
        if (state->stop->load()) {
          state->ending = Ending::stop;
        } else if (state->write_started &&
                   std::chrono::steady_clock::now() - *state->write_started >= state->reply_limit) {
          state->ending = Ending::reply_not_taken;
        }
      }
      // Decided once, and cancelled in every round from then on: a cancel that found nothing
      // pending must not be the last word.
      if (state->ending != Ending::none) state->instance.cancel();
      arm(state);
    });
  }

  std::shared_ptr<State> state_;
};

// The buffered reader of one connection: lines up to and including the line feed, or up to the
// end of the input.
class LineReader {
 public:
  // No read starts once `watch` has ended the connection.
  LineReader(PipeInstance& instance, const ConnectionWatch& watch)
      : instance_(instance), watch_(watch), buffer_(kReadBufferSize) {}
  ~LineReader() { secure_zero(buffer_.data(), buffer_.size()); }

  enum class Outcome { line, end, too_long };

  // Appends the next line to `line`. `end` means nothing was read before the input ended.
  asio::awaitable<std::pair<std::error_code, Outcome>> read_line(LineBuffer& line) {
    while (true) {
      if (start_ < filled_) {
        auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(filled_);
        auto feed = std::find(first, last, '\n');
        const bool complete = feed != last;
        if (complete) ++feed;
        line.insert(line.end(), first, feed);
        start_ += static_cast<std::size_t>(feed - first);
        if (start_ == filled_) {
          secure_zero(buffer_.data(), filled_);
          start_ = filled_ = 0;
        }
        // The bound holds whatever a client sends: the line is cut off once it passes it.
        if (line.size() > kMaxRequestLine + (complete ? 1 : 0))
          co_return std::pair{std::error_code(), Outcome::too_long};
        if (complete) co_return std::pair{std::error_code(), Outcome::line};
      }
      if (ended_) co_return std::pair{ended_error_, Outcome::end};
      // A read that completed with part of a line as the watch decided to end would otherwise be
      // followed by one that nothing cancels, and the connection would wait for the client.
      if (watch_.ended()) {
        co_return std::pair{std::error_code(asio::error::operation_aborted), Outcome::end};
      }
      // No structured binding of an awaited value: GCC 12 may destroy it twice in a coroutine.
      const auto got = co_await instance_.read_some(asio::buffer(buffer_));
      const std::error_code error = got.first;
      const std::size_t n = got.second;
      if (error || n == 0) {
        // Remembered: a second read after the end may wait for readiness that never comes again.
        ended_ = true;
        ended_error_ = error;
        // The client's orderly end: a final line without a line feed still counts. After a
        // failed read (a reset, an abort) the line may be cut anywhere and is never dispatched.
        if (!line.empty() && is_end_of_input(error)) {
          co_return std::pair{std::error_code(), Outcome::line};
        }
        co_return std::pair{error, Outcome::end};
      }
      start_ = 0;
      filled_ = n;
    }
  }

 private:
  PipeInstance& instance_;
  const ConnectionWatch& watch_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  std::error_code ended_error_;
};

asio::awaitable<Result<void>> write_response(PipeInstance& instance,
                                             const HelperResponse& response) {
  std::string out = serialize_response(response);
  out += '\n';
  auto error = co_await instance.write_all(asio::buffer(out));
  if (error) co_return fail("write response: {}", error.message());
  co_return Result<void>();
}

// Closing a named pipe discards what its client has not read yet (DisconnectNamedPipe), and a
// Unix socket closed with unread input resets its peer: after the server ends a connection on its
// own, the client gets a short time to read the last response and leave. What it still sends is
// read and dropped, so memory stays bounded.
// Its time, or the watch, ends it; like the reader it asks both before every read, since the cancel
// at the end of its time may find a read that has completed but not yet been handled.
asio::awaitable<void> linger(PipeInstance& instance, const ConnectionWatch& watch) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  asio::steady_timer timer(io);
  timer.expires_after(kLingerTime);
  enum class Phase { waiting, expired, done };
  // The timer's handler may run after this frame is gone (aborted when the timer goes away):
  // it touches the instance only while the wait below is still on.
  auto phase = std::make_shared<Phase>(Phase::waiting);
  timer.async_wait([phase, &instance](std::error_code error) {
    if (error || *phase != Phase::waiting) return;
    *phase = Phase::expired;
    instance.cancel();
  });
  std::vector<char> dropped(kReadBufferSize);
  while (*phase == Phase::waiting && !watch.ended()) {
    const auto got = co_await instance.read_some(asio::buffer(dropped));
    if (got.first || got.second == 0) break;
  }
  *phase = Phase::done;
  secure_zero(dropped.data(), dropped.size());
}

// Serves one verified client until it leaves, its connection fails or the watch ends it.
asio::awaitable<Result<void>> serve_connection(PipeInstance& instance,
                                               std::shared_ptr<SharedHelperState> state,
                                               StopFlag stop,
                                               std::chrono::milliseconds reply_limit) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  ConnectionWatch watch(io, instance, std::move(stop), reply_limit);
  LineReader reader(instance, watch);
  LineBuffer line;
  line.reserve(kReadBufferSize);
  while (true) {
    wipe(line);
    const auto got = co_await reader.read_line(line);
    const std::error_code error = got.first;
    const LineReader::Outcome outcome = got.second;
    if (watch.ended()) {
      wipe(line);
      co_return watch.outcome();
    }
    if (outcome == LineReader::Outcome::end) {
      if (is_end_of_input(error)) co_return Result<void>();
      co_return fail("read request: {}", error.message());
    }
    HelperResponse response;
    bool last = false;
    if (outcome == LineReader::Outcome::too_long) {
      // The bound keeps memory in check whatever a client sends; the rest of its line is never
      // read, so the connection ends after the answer.
      response = Failed{"malformed request: request line too long"};
      last = true;
    } else {
      const std::string_view bytes(line.data(), line.size());
      if (!is_valid_utf8(bytes)) {
        wipe(line);
        co_return fail("stream did not contain valid UTF-8");
      }
      const auto text = trim_unicode_whitespace(bytes);
      if (text.empty()) continue;
      auto request = parse_request(text);
      if (request) {
        response = state->dispatch(std::move(*request));
      } else {
        response = Failed{fmt::format("malformed request: {}", request.error())};
      }
    }
    wipe(line);
    watch.writing(true);
    Result<void> written = co_await write_response(instance, response);
    watch.writing(false);
    if (watch.ended()) co_return watch.outcome();
    if (!written) co_return written;
    if (last) {
      co_await linger(instance, watch);
      co_return fail("request line longer than {} bytes", kMaxRequestLine);
    }
  }
}

// An error that keeps the server's name from taking clients.
std::unexpected<Error> name_error(Error error, const PipeTransport& transport) {
  return std::unexpected(
      std::move(error).context(fmt::format("create pipe instance {}", transport.name())));
}

std::unexpected<std::string> unexpected_name(std::string_view image_path) {
  return std::unexpected(
      fmt::format("unexpected peer image '{}' (expected {})", image_path, kClientImageName));
}

}  // namespace

std::expected<void, std::string> check_windows_peer_name(std::string_view image_path) {
  auto slash = image_path.find_last_of("\\/");
  auto file = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  if (ascii_lower(file) != ascii_lower(kClientImageName)) return unexpected_name(image_path);
  return {};
}

std::expected<void, std::string> check_posix_peer_name(std::string_view image_path) {
  auto slash = image_path.find_last_of('/');
  auto file = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  if (file != kClientImageName) return unexpected_name(image_path);
  return {};
}

std::string not_beside_helper(std::string_view image_path) {
  return fmt::format("unexpected peer image '{}' (expected Veltro.exe beside the helper)",
                     image_path);
}

std::optional<std::string> normalise_windows_path(std::string_view path) {
  std::string text(path);
  // The long-path prefix turns off the system's own normalising: what follows is taken as it
  // stands, so only a plain drive path may follow it, and a slash is no separator there.
  constexpr std::string_view kLongPrefix = "\\\\?\\";
  if (text.starts_with(kLongPrefix)) {
    text.erase(0, kLongPrefix.size());
    if (text.find('/') != std::string::npos) return std::nullopt;
  } else {
    std::replace(text.begin(), text.end(), '/', '\\');
  }
  const bool drive = text.size() >= 3 &&
                     ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                     text[1] == ':' && text[2] == '\\';
  if (!drive) return std::nullopt;
  std::string out = text.substr(0, 2);
  std::size_t at = 3;
  while (at <= text.size()) {
    auto end = text.find('\\', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!part.empty()) {
      out += '\\';
      out += part;
    }
    at = end + 1;
  }
  if (out.size() == 2) out += '\\';
  return out;
}

std::expected<void, std::string> check_windows_peer_path(std::string_view image_path,
                                                         std::string_view helper_folder) {
  if (auto named = check_windows_peer_name(image_path); !named) return named;
  // A UNC or WebDAV path would make the service, opening it as the machine account, authenticate
  // to a host that the client names: such a path is refused on its text.
  auto image = normalise_windows_path(image_path);
  if (!image) {
    return std::unexpected(
        fmt::format("unexpected peer image '{}' (expected a path on a local drive)", image_path));
  }
  auto helper = normalise_windows_path(helper_folder);
  const auto slash = image->find_last_of('\\');
  std::string_view folder(image->data(), slash == 2 ? 3 : slash);
  if (!helper || ascii_lower(folder) != ascii_lower(*helper)) {
    return std::unexpected(not_beside_helper(image_path));
  }
  return {};
}

asio::awaitable<Result<void>> serve_pipe(StopFlag stop, ServerOptions options) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto& transport = *options.transport;
  if (auto prepared = transport.prepare(); !prepared) co_return std::unexpected(prepared.error());
  // Logged once the name is ours and clients can come: a name that is refused, or that another
  // program holds, is never reported as listening.
  auto claimed = transport.listen(io);
  if (!claimed) co_return name_error(std::move(claimed.error()), transport);
  std::unique_ptr<PipeInstance> instance = std::move(*claimed);
  auto state = options.make_state();
  log::emit(log::Level::info, log::kTargetPipe, "named-pipe server listening",
            {{"pipe", transport.name()}});
  asio::steady_timer timer(io);
  // Stopped before it began: the claimed instance is closed as at every other stop.
  if (stop->load()) {
    instance->close();
    co_return Result<void>();
  }

  while (true) {
    // Race the connect against 500 ms rounds of the timer; the connect's completion cancels the
    // timer, so the loop wakes at once when a client arrives.
    auto connect = std::make_shared<std::pair<bool, std::error_code>>(false, std::error_code());
    instance->start_connect([connect, &timer](std::error_code error) {
      *connect = {true, error};
      timer.cancel();
    });
    // Once the stop flag is seen the connect is aborted; the loop still waits for its
    // completion, which must have run before its instance goes away.
    bool stopped = false;
    while (!connect->first) {
      timer.expires_after(kStopRound);
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (!connect->first && !stopped && stop->load()) {
        stopped = true;
        instance->cancel();
      }
    }
    if (stopped) {
      instance->close();
      co_return Result<void>();
    }
    const bool connected = !connect->second;
    if (!connected) {
      log::emit(log::Level::warn, log::kTargetPipe,
                fmt::format("pipe connect error: {}", connect->second.message()));
      timer.expires_after(kConnectErrorPause);
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (stop->load()) {
      instance->close();
      co_return Result<void>();
    }
    // A failed wait has no client: the peer check would ask about an instance nobody holds and
    // log a second, misleading warning. The instance is replaced like any other.
    std::optional<std::string> peer;
    if (connected) {
      auto verified = instance->verify_peer();
      if (verified) {
        peer = std::move(*verified);
      } else {
        log::emit(log::Level::warn, log::kTargetPipe,
                  fmt::format("rejecting client: peer verification failed: {}", verified.error()));
      }
    }
    if (peer) {
      log::emit(log::Level::info, log::kTargetPipe, "client connected (peer verified)",
                {{"peer", *peer}});
      auto served = co_await serve_connection(*instance, state, stop, options.reply_time_limit);
      if (!served) {
        log::emit(log::Level::warn, log::kTargetPipe,
                  fmt::format("connection ended with error: {}", served.error().chain()));
      }
    }
    if (stop->load()) {
      instance->close();
      co_return Result<void>();
    }
    // The next instance is made before this one is closed, so that the name is never free: a
    // process that took it in that gap would make the next create fail and so stop the server,
    // and clients would then reach it instead. While a client is served no instance listens, so
    // a second client still waits for its turn.
    auto next = transport.create_instance(io);
    instance->close();
    if (!next) co_return name_error(std::move(next.error()), transport);
    instance = std::move(*next);
  }
}

Result<void> run_pipe_server(StopFlag stop, ServerOptions options) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.what()).context("building the asynchronous runtime failed"));
  }
  Result<void> result = fail("the server did not run");
  asio::co_spawn(*io, serve_pipe(std::move(stop), std::move(options)),
                 [&result](std::exception_ptr error, Result<void> outcome) {
                   if (error) {
                     // Whatever was thrown ends the server as an error value, never in
                     // terminate: a catch for std::exception alone lets the rest escape io.run().
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = fail("pipe server failed: {}", e.what());
                     } catch (...) {
                       result = fail("pipe server failed: an unknown exception");
                     }
                     return;
                   }
                   result = std::move(outcome);
                 });
  io->run();
  return result;
}

Result<void> run_pipe_server(StopFlag stop, std::unique_ptr<PipeTransport> transport) {
  ServerOptions options;
  options.transport = std::move(transport);
  options.make_state = [] {
    auto tools = HostTools::system();
    return std::make_shared<SharedHelperState>(tools ? std::move(*tools) : HostTools(),
                                               platform_adapter_factory());
  };
  return run_pipe_server(std::move(stop), std::move(options));
}

Result<void> run_pipe_server(StopFlag stop) {
  return run_pipe_server(std::move(stop), platform_transport());
}

}  // namespace veltro::helper
