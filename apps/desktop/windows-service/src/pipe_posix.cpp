// The helper's server transport on Linux: a Unix stream socket. The client check reads the peer's
// process from SO_PEERCRED and its image from /proc/<pid>/exe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>

#include "veltro/base/os_error.h"
#include "veltro/helper/pipe.h"

namespace veltro::helper {
namespace {

using asio::local::stream_protocol;

Error system_error(int code) {
  return Error(os_error_text(code));
}

// The folder a path lies in, with every link resolved; empty when it cannot be resolved.
std::filesystem::path real_folder(const std::filesystem::path& file) {
  std::error_code error;
  auto folder = std::filesystem::canonical(file.parent_path(), error);
  return error ? std::filesystem::path() : folder;
}

std::expected<std::string, std::string> read_link(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::unexpected(error.message());
  return target.string();
}

// The image path read from /proc is the path as the client's own mount namespace shows it, and
// any user may make a namespace of their own and mount a folder of theirs over the helper's: the
// text would then name the helper's folder while the file lies elsewhere. So the file itself must
// be the one that the helper's folder holds under that name (same device and inode; stat on
// /proc/<pid>/exe reaches the running image whatever its path).
bool same_file(const std::string& running_image, const std::filesystem::path& beside_helper) {
  struct stat running {};
  struct stat there {};
  return ::stat(running_image.c_str(), &running) == 0 &&
         ::stat(beside_helper.c_str(), &there) == 0 && running.st_dev == there.st_dev &&
         running.st_ino == there.st_ino;
}

// Connects to a socket path to learn whether a server listens there.
bool someone_listens(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}

class SocketInstance final : public PipeInstance {
 public:
  SocketInstance(asio::io_context& io, stream_protocol::acceptor& acceptor)
      : acceptor_(acceptor), socket_(io) {}

  void start_connect(std::function<void(std::error_code)> done) override {
    acceptor_.async_accept(socket_,
                           [done = std::move(done)](std::error_code error) { done(error); });
  }

  void cancel() override {
    std::error_code ignored;
    acceptor_.cancel(ignored);
    socket_.cancel(ignored);
  }

  std::expected<std::string, std::string> verify_peer() override {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.pid <= 0) {
      return std::unexpected("SO_PEERCRED failed");
    }
    auto image = read_link(fmt::format("/proc/{}/exe", credentials.pid));
    if (!image)
      return std::unexpected(fmt::format("readlink(/proc/{}/exe) failed", credentials.pid));
    auto own = read_link("/proc/self/exe");
    if (!own) return std::unexpected("readlink(/proc/self/exe) failed");
    auto helper_folder = real_folder(*own);
    const bool beside = !helper_folder.empty() && real_folder(*image) == helper_folder &&
                        same_file(fmt::format("/proc/{}/exe", credentials.pid),
                                  helper_folder / std::filesystem::path(*image).filename());
    if (auto checked = check_peer_image(*image, beside); !checked) {
      return std::unexpected(checked.error());
    }
    return *image;
  }

  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    std::error_code error;
    auto n =
        co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    co_return std::pair{error, n};
  }

  asio::awaitable<std::error_code> write_all(asio::const_buffer bytes) override {
    std::error_code error;
    co_await asio::async_write(socket_, bytes, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  void close() override {
    std::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  stream_protocol::acceptor& acceptor_;
  stream_protocol::socket socket_;
};

class SocketTransport final : public PipeTransport {
 public:
  explicit SocketTransport(std::filesystem::path path) : path_(std::move(path)) {}
  ~SocketTransport() override {
    if (!acceptor_) return;
    std::error_code ignored;
    acceptor_->close(ignored);
    // Remove the socket only while it is still the one this run bound.
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && now.st_ino == bound_.st_ino &&
        now.st_dev == bound_.st_dev) {
      ::unlink(path_.c_str());
    }
  }

  Result<void> prepare() override { return {}; }

  std::string name() const override { return path_.string(); }

  Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context& io, bool first) override {
    if (first || !acceptor_) {
      if (auto bound = bind(io); !bound) return std::unexpected(bound.error());
    }
    return std::make_unique<SocketInstance>(io, *acceptor_);
  }

 private:
  Result<void> bind(asio::io_context& io) {
    const std::string path = path_.string();
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return std::unexpected(system_error(ENAMETOOLONG));
    }
    // The folder is made by us when missing: root-owned 0755 when the helper runs as root, so no
    // one else can swap the socket. One that others may change is refused.
    auto folder = path_.parent_path();
    if (!folder.empty()) {
      if (::mkdir(folder.c_str(), 0755) == 0) {
        // The mode given to mkdir passes through the umask; a strict one (077) would leave
        // the socket out of every other user's reach.
        ::chmod(folder.c_str(), 0755);
      } else if (errno != EEXIST) {
        return std::unexpected(
            system_error(errno).context(fmt::format("create {}", folder.string())));
      }
      struct stat info {};
      if (::stat(folder.c_str(), &info) != 0) return std::unexpected(system_error(errno));
      // Writable by others only with the sticky bit (as /tmp), which keeps them from removing or
      // renaming what is ours.
      const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (!S_ISDIR(info.st_mode) || (others_write && (info.st_mode & S_ISVTX) == 0) ||
          (info.st_uid != ::geteuid() && info.st_uid != 0)) {
        return fail("{} is not a folder that only its owner may change", folder.string());
      }
    }
    // A live socket is refused like a held pipe name; a stale one (nobody listening) replaced.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
      if (!S_ISSOCK(existing.st_mode)) {
        return fail("{} exists and is not a socket", path);
      }
      if (someone_listens(path)) return std::unexpected(system_error(EADDRINUSE));
      ::unlink(path.c_str());
    }
    std::error_code error;
    auto acceptor = std::make_unique<stream_protocol::acceptor>(io);
    acceptor->open(stream_protocol(), error);
    if (!error) acceptor->bind(stream_protocol::endpoint(path), error);
    if (error) return std::unexpected(Error(error.message()));
    // Every local user may connect; the peer check decides who is served.
    if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(system_error(errno));
    acceptor->listen(1, error);
    if (error) return std::unexpected(Error(error.message()));
    ::lstat(path.c_str(), &bound_);
    acceptor_ = std::move(acceptor);
    return {};
  }

  std::filesystem::path path_;
  std::unique_ptr<stream_protocol::acceptor> acceptor_;
  struct stat bound_ {};
};

}  // namespace

std::unique_ptr<PipeTransport> platform_transport(std::filesystem::path socket_path) {
  if (socket_path.empty()) {
    // The socket's place for running the helper by hand on this system, where no service manager
    // fixes it.
    const char* configured = std::getenv("VELTRO_HELPER_SOCKET");
    socket_path = configured && *configured ? configured : std::string(kDefaultSocketPath);
  }
  return std::make_unique<SocketTransport>(std::move(socket_path));
}

}  // namespace veltro::helper
