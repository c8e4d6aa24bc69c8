// The helper's only way in: a local server that accepts one verified client at a time and answers
// one JSON request line with one JSON response line, strictly in order.
//
// The accept and connection loops are shared; the transport is per platform: a named pipe on
// Windows, a Unix stream socket on Linux (for running and testing the helper there).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "veltro/base/result.h"
#include "veltro/helper/dispatch.h"

namespace veltro::helper {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\io.veltro.app.helper)";
// SYSTEM and Administrators: full access; nobody else but interactive users, who may read and
// write data and attributes (0x12019b: FILE_GENERIC_READ, FILE_WRITE_DATA, FILE_WRITE_ATTRIBUTES,
// FILE_WRITE_EA). Not generic write: it maps to 0x12019f, whose 0x4 on a pipe is
// FILE_CREATE_PIPE_INSTANCE, and with it any interactive user could add an instance of this pipe
// and answer the next client in the helper's place. A client therefore opens the pipe with
// GENERIC_READ | FILE_WRITE_DATA, never GENERIC_WRITE.
inline constexpr std::string_view kPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
// The one file name a client's image may have, and the file beside the helper it must be.
inline constexpr std::string_view kClientImageName = "Veltro.exe";
// Where the Linux transport listens unless told otherwise.
inline constexpr std::string_view kDefaultSocketPath = "/run/veltro/helper.sock";
// Besides root, the members of this group may open the Linux socket (when root runs the helper).
inline constexpr std::string_view kSocketGroup = "veltro";

// Sizes of the connection: the reader's buffer and the longest request line we hold.
inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;
// How often a waiting server looks at its stop flag.
inline constexpr std::chrono::milliseconds kStopRound{500};
// How long a connection that the server ends on its own stays open for its client to read the
// last response and leave.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
// How long a reply may wait for its client to take it before the client is dropped.
inline constexpr std::chrono::milliseconds kReplyTimeLimit{30000};
// The pause after a failed wait for a client: an error that repeats at once (no descriptors
// left) would otherwise spin the server's only thread and flood the log.
inline constexpr std::chrono::milliseconds kConnectErrorPause{100};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// One server-side end: created, waits for one client, serves it, closed.
class PipeInstance {
 public:
  virtual ~PipeInstance() = default;
  // Starts waiting for a client; `done` runs once on the runtime's thread, also after `cancel`.
  virtual void start_connect(std::function<void(std::error_code)> done) = 0;
  // Aborts what is pending on the instance (a connect, a read or a write); its completion still
  // runs, with an error.
  virtual void cancel() = 0;
  // The connected client's full image path when it may be served, else the reason it may not.
  virtual std::expected<std::string, std::string> verify_peer() = 0;
  virtual asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) = 0;
  // Writes all of `bytes` before it returns.
  virtual asio::awaitable<std::error_code> write_all(asio::const_buffer bytes) = 0;
  virtual void close() = 0;
};

// Where instances come from, for one server run.
class PipeTransport {
 public:
  virtual ~PipeTransport() = default;
  // Prepares what every instance shares (the security descriptor on Windows); the error ends the
  // server before anything is logged.
  virtual Result<void> prepare() = 0;
  // The name logged as `pipe` in "named-pipe server listening".
  virtual std::string name() const = 0;
  // Claims the name and gives the run's first instance, before "named-pipe server listening" is
  // logged: a name that is refused, or that anyone else holds, is never reported as listening.
  // The Unix socket is bound and listens here. A named pipe has no step of its own to listen: its
  // first instance, which must not share the name with anyone, is what claims it. The error is
  // the system's; the server adds "create pipe instance {}".
  virtual Result<std::unique_ptr<PipeInstance>> listen(asio::io_context& io) = 0;
  // A further instance, made while the one before is still open. The error is the system's; the
  // server adds "create pipe instance {}".
  virtual Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context& io) = 0;
};

// Where and for whom the Unix socket is made; Windows has one fixed pipe and kPipeSddl.
struct SocketSettings {
  // Empty: VELTRO_HELPER_SOCKET when set, else kDefaultSocketPath. Absolute, without ".", ".."
  // or empty components; any other path is refused before anything is made.
  std::filesystem::path path;
  // The group whose members may connect besides root, by name or as a decimal group id. Used
  // only when root runs the helper; a run by another user admits that user and root alone.
  std::string group = std::string(kSocketGroup);
};

// The platform's transport: the named pipe kPipeName on Windows; a Unix socket elsewhere.
std::unique_ptr<PipeTransport> platform_transport(SocketSettings settings = {});

// The client check's errors are the texts logged after "peer verification failed: ". Its rules
// on the image path's text come before anything that touches a file, so that no path a client
// chose is ever opened or resolved by the helper.

// First rule on Windows: the image's file name (after the last backslash or slash) is
// "Veltro.exe" in any ASCII case, as the file system there matches names.
std::expected<void, std::string> check_windows_peer_name(std::string_view image_path);
// First rule on POSIX systems, whose file systems tell case apart and where a backslash is part
// of a name: the file name after the last slash is exactly "Veltro.exe". Any other spelling is
// another file, which a user who may add files beside the helper could have placed there.
std::expected<void, std::string> check_posix_peer_name(std::string_view image_path);
// The error for an image named right that is not the file beside the helper.
std::string not_beside_helper(std::string_view image_path);

// A Windows path on a drive letter ("C:\..." or "\\?\C:\..."), normalised for comparing as
// text: backslashes only, no long-path prefix, no empty components. Nothing for every other
// form, none of which is a local file for certain: UNC and WebDAV ("\\host\share",
// "\\host@SSL\DavWWWRoot"), "\\?\UNC\", device and NT namespace paths ("\\.\",
// "\\?\GLOBALROOT", "\??\"), volume GUID paths, relative and drive-relative paths, and paths
// with "." or ".." components, which an image path from the system never has.
std::optional<std::string> normalise_windows_path(std::string_view path);

// The Windows client rules on texts alone, in order: the name; a local drive path; the folder
// equal to `helper_folder` (ASCII letters in any case). Only a path that passes may be opened.
std::expected<void, std::string> check_windows_peer_path(std::string_view image_path,
                                                         std::string_view helper_folder);

// Where the server gets its state from; the defaults are the running system's tools and adapters.
struct ServerOptions {
  std::unique_ptr<PipeTransport> transport;
  std::function<std::shared_ptr<SharedHelperState>()> make_state;
  std::chrono::milliseconds reply_time_limit = kReplyTimeLimit;
};

// The accept loop and the connection loop until `stop` is seen set at one of its checks.
asio::awaitable<Result<void>> serve_pipe(StopFlag stop, ServerOptions options);

// Builds a single-threaded runtime and runs `serve_pipe` on the calling thread.
Result<void> run_pipe_server(StopFlag stop, ServerOptions options);
// The same with `transport` and the system's tools and adapters.
Result<void> run_pipe_server(StopFlag stop, std::unique_ptr<PipeTransport> transport);
// The same with the platform's transport and the system's tools and adapters.
Result<void> run_pipe_server(StopFlag stop);

}  // namespace veltro::helper
