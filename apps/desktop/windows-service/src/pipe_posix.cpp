// The helper's server transport on Linux: a Unix stream socket. Who may open it is the boundary:
// root and the members of one group (the socket's mode and owner, and the peer's credentials from
// SO_PEERCRED at accept). The image check that follows is defence in depth only.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "posix_fd.h"
#include "veltro/base/os_error.h"
#include "veltro/helper/log.h"
#include "veltro/helper/pipe.h"

namespace veltro::helper {
namespace {

using asio::local::stream_protocol;

Error system_error(int code) {
  return Error(os_error_text(code));
}

std::expected<std::string, std::string> read_link(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::unexpected(error.message());
  return target.string();
}

// The group named in the settings: a name from the group database, or a decimal id.
std::optional<gid_t> resolve_group(const std::string& group) {
  unsigned long id = 0;
  const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), id);
  if (!group.empty() && error == std::errc() && end == group.data() + group.size()) {
    return static_cast<gid_t>(id);
  }
  for (std::size_t size = 16384; size <= (1u << 20); size *= 4) {
    std::vector<char> buffer(size);
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
  return std::nullopt;
}

// Who may connect: root, the helper's own user, and the members of the group when there is one.
struct Admitted {
  uid_t user = 0;
  std::optional<gid_t> group;
  std::string group_name;

  // `groups` gives the peer's supplementary groups, asked for only when they decide.
  template <typename Groups>
  bool admits(uid_t uid, gid_t gid, Groups groups) const {
    if (uid == 0 || uid == user) return true;
    if (!group) return false;
    if (gid == *group) return true;
    const std::vector<gid_t> supplementary = groups();
    return std::find(supplementary.begin(), supplementary.end(), *group) != supplementary.end();
  }
  std::string describe() const {
    if (group) return fmt::format("root and members of group {}", group_name);
    if (user != 0) return fmt::format("root and uid {}", user);
    return "root";
  }
};

// The peer's supplementary groups as they were when it connected (SO_PEERGROUPS, Linux 4.13);
// none when the system cannot tell, which admits no one by them.
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  while (true) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || size / sizeof(gid_t) <= groups.size()) return {};
    groups.resize(size / sizeof(gid_t));
  }
}

// Device and inode without asking the file's file system: a client's image may lie on a FUSE
// mount whose server never answers, and the helper has one thread. The kernel's cached identity
// is all that is compared.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO | STATX_TYPE, &info) != 0 ||
      (info.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  return std::pair{makedev(info.stx_dev_major, info.stx_dev_minor),
                   static_cast<ino_t>(info.stx_ino)};
}

// Whether a server listens at a socket path. The connect must not wait: with a client being
// served and others queued the listener's backlog is full, and a blocking connect would then
// hang until a place frees up, which may be never.
bool someone_listens(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  // EAGAIN: listening, its backlog full. Refused or gone: what a crashed run left.
  return errno == EAGAIN || errno == EINPROGRESS;
}

// Opens `folder` one name at a time from the root, following no link, and checks each folder on
// the way: only root or the running user may change it, unless it is sticky (as /tmp), which
// keeps others from renaming or removing what is ours. A folder reached through a link, or one
// that someone else could rename or fill, could be swapped for theirs after the check. The last
// folder is made when missing, owner-only writable whatever the umask.
Result<void> check_socket_folder(const std::filesystem::path& folder) {
  const auto absolute = std::filesystem::absolute(folder).lexically_normal();
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(system_error(errno).context("open /"));
  std::filesystem::path walked = "/";
  std::vector<std::filesystem::path> parts(std::next(absolute.begin()), absolute.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  const auto check = [&](int fd) -> Result<void> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(system_error(errno));
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(info.st_mode) || (others_write && (info.st_mode & S_ISVTX) == 0) ||
        (info.st_uid != ::geteuid() && info.st_uid != 0)) {
      return fail("{} is not a folder that only its owner may change", walked.string());
    }
    return {};
  };
  if (auto root = check(at.get()); !root) return root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name = parts[i].string();
    walked /= parts[i];
    int next = ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && i + 1 == parts.size()) {
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(
            system_error(errno).context(fmt::format("create {}", walked.string())));
      }
      next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The mode given to mkdir passes through the umask; a strict one (077) would leave the
      // socket out of every other user's reach.
      if (next >= 0) ::fchmod(next, 0755);
    }
    if (next < 0) {
      struct stat link {};
      if (::fstatat(at.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return fail("{} is a symbolic link", walked.string());
      }
      return std::unexpected(system_error(errno).context(walked.string()));
    }
    at.reset(next);
    if (auto checked = check(at.get()); !checked) return checked;
  }
  return {};
}

class SocketInstance final : public PipeInstance {
 public:
  SocketInstance(asio::io_context& io, stream_protocol::acceptor& acceptor,
                 const Admitted& admitted, const std::filesystem::path& helper_folder)
      : acceptor_(acceptor), socket_(io), admitted_(admitted), helper_folder_(helper_folder) {}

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
    // The credentials are the kernel's record of the connecting process at connect time: what it
    // execs or whom it hands the socket to later changes nothing.
    const int fd = socket_.native_handle();
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.pid <= 0) {
      return std::unexpected("SO_PEERCRED failed");
    }
    if (!admitted_.admits(credentials.uid, credentials.gid, [fd] { return peer_groups(fd); })) {
      return std::unexpected(fmt::format("uid {} may not connect (allowed: {})", credentials.uid,
                                         admitted_.describe()));
    }
    // The image check is defence in depth, not the boundary: a process may connect and then exec
    // Veltro.exe (or keep the socket in a child while it does), so any process of an admitted
    // user can pose as the client. Who may open the socket is what keeps others out.
    const std::string exe = fmt::format("/proc/{}/exe", credentials.pid);
    auto image = read_link(exe);
    if (!image) return std::unexpected(fmt::format("readlink({}) failed", exe));
    if (auto named = check_peer_name(*image); !named) return std::unexpected(named.error());
    // The path text is the client's own mount namespace's view, which its user may have made
    // (a folder of theirs mounted over the helper's): the running file itself must be the one
    // that the helper's folder holds under that name. No path from the client is resolved.
    const auto beside = helper_folder_ / std::filesystem::path(*image).filename();
    const auto running = file_identity(exe);
    const auto there = file_identity(beside.string());
    if (helper_folder_.empty() || !running || !there || *running != *there) {
      return std::unexpected(not_beside_helper(*image));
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
  const Admitted& admitted_;
  const std::filesystem::path& helper_folder_;
};

class SocketTransport final : public PipeTransport {
 public:
  explicit SocketTransport(SocketSettings settings) : settings_(std::move(settings)) {}
  ~SocketTransport() override {
    if (!acceptor_) return;
    std::error_code ignored;
    acceptor_->close(ignored);
    // Remove the socket only while it is still the one this run bound.
    struct stat now {};
    if (::lstat(path().c_str(), &now) == 0 && now.st_ino == bound_.st_ino &&
        now.st_dev == bound_.st_dev) {
      ::unlink(path().c_str());
    }
  }

  Result<void> prepare() override {
    // The helper's own folder, from the kernel: the one place whose Veltro.exe is served.
    auto own = read_link("/proc/self/exe");
    if (own) helper_folder_ = std::filesystem::path(*own).parent_path();
    admitted_.user = ::geteuid();
    return {};
  }

  std::string name() const override { return path().string(); }

  Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context& io, bool first) override {
    if (first || !acceptor_) {
      if (auto bound = bind(io); !bound) return std::unexpected(bound.error());
    }
    return std::make_unique<SocketInstance>(io, *acceptor_, admitted_, helper_folder_);
  }

 private:
  const std::filesystem::path& path() const { return settings_.path; }

  Result<void> bind(asio::io_context& io) {
    const std::string path = settings_.path.string();
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return std::unexpected(system_error(ENAMETOOLONG));
    }
    if (auto folder = check_socket_folder(settings_.path.parent_path()); !folder) return folder;
    // A live socket is refused like a held pipe name; a stale one (nobody listening) replaced.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
      if (!S_ISSOCK(existing.st_mode)) {
        return fail("{} exists and is not a socket", path);
      }
      if (someone_listens(path)) return std::unexpected(system_error(EADDRINUSE));
      ::unlink(path.c_str());
    }
    // Root's socket: root and the group's members (0660), or root alone (0600) when there is no
    // such group. Another user's run: that user alone. Nobody can connect before listen(), so the
    // mode is in force before the first client can arrive.
    std::optional<gid_t> group;
    if (admitted_.user == 0) group = resolve_group(settings_.group);
    std::error_code error;
    auto acceptor = std::make_unique<stream_protocol::acceptor>(io);
    acceptor->open(stream_protocol(), error);
    if (!error) acceptor->bind(stream_protocol::endpoint(path), error);
    if (error) return std::unexpected(Error(error.message()));
    if (group && ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
      return std::unexpected(system_error(errno));
    }
    if (::chmod(path.c_str(), group ? 0660 : 0600) != 0)
      return std::unexpected(system_error(errno));
    acceptor->listen(1, error);
    if (error) return std::unexpected(Error(error.message()));
    ::lstat(path.c_str(), &bound_);
    admitted_.group = group;
    admitted_.group_name = settings_.group;
    if (admitted_.user == 0 && !group) {
      log::emit(log::Level::info, log::kTargetPipe,
                fmt::format("group {0} does not exist: only root may connect to {1}; to let a "
                            "user connect, create the group and add the user (groupadd {0}; "
                            "usermod -aG {0} USER), then restart the helper",
                            settings_.group, path));
    }
    acceptor_ = std::move(acceptor);
    return {};
  }

  SocketSettings settings_;
  Admitted admitted_;
  std::filesystem::path helper_folder_;
  std::unique_ptr<stream_protocol::acceptor> acceptor_;
  struct stat bound_ {};
};

}  // namespace

std::unique_ptr<PipeTransport> platform_transport(SocketSettings settings) {
  if (settings.path.empty()) {
    // The socket's place for running the helper by hand on this system, where no service manager
    // fixes it.
    const char* configured = std::getenv("VELTRO_HELPER_SOCKET");
    settings.path = configured && *configured ? configured : std::string(kDefaultSocketPath);
  }
  return std::make_unique<SocketTransport>(std::move(settings));
}

}  // namespace veltro::helper
