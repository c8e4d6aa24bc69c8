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

// A request line may carry the session token: every buffer that held one is wiped before it is
// released or reused.
using LineBuffer = std::vector<char, ZeroizingAllocator<char>>;

void wipe(LineBuffer& buffer) {
  secure_zero(buffer.data(), buffer.size());
  buffer.clear();
}

// The buffered reader of one connection: lines up to and including the line feed, or up to the
// end of the input.
class LineReader {
 public:
  explicit LineReader(PipeInstance& instance) : instance_(instance), buffer_(kReadBufferSize) {}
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
      // No structured binding of an awaited value: GCC 12 may destroy it twice in a coroutine.
      const auto got = co_await instance_.read_some(asio::buffer(buffer_));
      const std::error_code error = got.first;
      const std::size_t n = got.second;
      if (error || n == 0) {
        // Remembered: a second read after the end may wait for readiness that never comes again.
        ended_ = true;
        ended_error_ = error;
        // The client's end: a final line without a line feed still counts.
        if (!line.empty()) co_return std::pair{std::error_code(), Outcome::line};
        co_return std::pair{error, Outcome::end};
      }
      start_ = 0;
      filled_ = n;
    }
  }

 private:
  PipeInstance& instance_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  std::error_code ended_error_;
};

bool is_end_of_input(const std::error_code& error) {
  return error == asio::error::eof || error == asio::error::broken_pipe ||
         error == asio::error::connection_reset
#ifdef _WIN32
         || error.value() == 109  // ERROR_BROKEN_PIPE: the client closed its end
#endif
      ;
}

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
asio::awaitable<void> linger(PipeInstance& instance) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  asio::steady_timer timer(io);
  timer.expires_after(kLingerTime);
  // The timer's handler may run after this frame is gone (aborted when the timer goes away):
  // it touches the instance only while the wait below is still on.
  auto waiting = std::make_shared<bool>(true);
  timer.async_wait([waiting, &instance](std::error_code error) {
    if (!error && *waiting) instance.cancel();
  });
  std::vector<char> dropped(kReadBufferSize);
  while (true) {
    const auto got = co_await instance.read_some(asio::buffer(dropped));
    if (got.first || got.second == 0) break;
  }
  *waiting = false;
  secure_zero(dropped.data(), dropped.size());
}

// Serves one verified client until it leaves or its connection fails.
asio::awaitable<Result<void>> serve_connection(PipeInstance& instance,
                                               std::shared_ptr<SharedHelperState> state) {
  LineReader reader(instance);
  LineBuffer line;
  line.reserve(kReadBufferSize);
  while (true) {
    wipe(line);
    const auto got = co_await reader.read_line(line);
    const std::error_code error = got.first;
    const LineReader::Outcome outcome = got.second;
    if (outcome == LineReader::Outcome::end) {
      if (!error || is_end_of_input(error)) co_return Result<void>();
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
    Result<void> written = co_await write_response(instance, response);
    if (!written) co_return written;
    if (last) {
      co_await linger(instance);
      co_return fail("request line longer than {} bytes", kMaxRequestLine);
    }
  }
}

}  // namespace

std::expected<void, std::string> check_peer_image(std::string_view image_path, bool beside_helper) {
  auto slash = image_path.find_last_of("\\/");
  auto file = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  std::string lower(file);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower != "veltro.exe") {
    return std::unexpected(
        fmt::format("unexpected peer image '{}' (expected Veltro.exe)", image_path));
  }
  if (!beside_helper) {
    return std::unexpected(fmt::format(
        "unexpected peer image '{}' (expected Veltro.exe beside the helper)", image_path));
  }
  return {};
}

asio::awaitable<Result<void>> serve_pipe(StopFlag stop, ServerOptions options) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto& transport = *options.transport;
  if (auto prepared = transport.prepare(); !prepared) co_return std::unexpected(prepared.error());
  auto state = options.make_state();
  log::emit(log::Level::info, log::kTargetPipe, "named-pipe server listening",
            {{"pipe", transport.name()}});
  bool first = true;
  asio::steady_timer timer(io);

  while (true) {
    if (stop->load()) co_return Result<void>();
    auto created = transport.create_instance(io, first);
    if (!created) {
      co_return std::unexpected(
          std::move(created.error())
              .context(fmt::format("create pipe instance {}", transport.name())));
    }
    first = false;
    auto instance = std::move(*created);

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
    if (connect->second) {
      log::emit(log::Level::warn, log::kTargetPipe,
                fmt::format("pipe connect error: {}", connect->second.message()));
    }
    if (stop->load()) {
      instance->close();
      co_return Result<void>();
    }
    auto peer = instance->verify_peer();
    if (!peer) {
      log::emit(log::Level::warn, log::kTargetPipe,
                fmt::format("rejecting client: peer verification failed: {}", peer.error()));
      instance->close();
      continue;
    }
    log::emit(log::Level::info, log::kTargetPipe, "client connected (peer verified)",
              {{"peer", *peer}});
    auto served = co_await serve_connection(*instance, state);
    instance->close();
    if (!served) {
      log::emit(log::Level::warn, log::kTargetPipe,
                fmt::format("connection ended with error: {}", served.error().chain()));
    }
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
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = fail("pipe server failed: {}", e.what());
                     }
                     return;
                   }
                   result = std::move(outcome);
                 });
  io->run();
  return result;
}

Result<void> run_pipe_server(StopFlag stop) {
  ServerOptions options;
  options.transport = platform_transport();
  options.make_state = [] {
    auto tools = HostTools::system();
    return std::make_shared<SharedHelperState>(tools ? std::move(*tools) : HostTools(),
                                               platform_adapter_factory());
  };
  return run_pipe_server(std::move(stop), std::move(options));
}

}  // namespace veltro::helper
