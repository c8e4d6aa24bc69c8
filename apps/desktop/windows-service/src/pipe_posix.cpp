// The helper's server transport on Linux: a Unix stream socket. Who may open it is the boundary:
// root and the members of one group (the socket's mode and owner, and the peer's credentials from
// SO_PEERCRED at accept). The image check that follows is defence in depth only.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include "socket_folder.h"
#include "veltro/base/os_error.h"
#include "veltro/helper/log.h"
#include "veltro/helper/pipe.h"

namespace veltro::helper {
namespace {

using asio::local::stream_protocol;

// A link's target, or the system's reason it cannot be read.
std::expected<std::string, std::string> read_link(const std::string& path) {
  for (std::size_t size = 4096; size <= (1u << 20); size *= 4) {
    std::string target(size, '\0');
    const auto n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
  }
  return std::unexpected(os_error_text(ENAMETOOLONG));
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

// Who may connect: root and the members of the group, when there is one, to root's helper; the
// helper's own user alone to a run by another user. Such a run cannot read which program a root
// process runs (/proc/N/exe is not another user's to read), so it cannot serve root's clients.
struct Admitted {
  uid_t user = 0;
  std::optional<gid_t> group;
  std::string group_name;

  // Nothing when `uid` may connect, else why not. `groups` gives the peer's supplementary groups,
  // asked for only when they decide.
  template <typename Groups>
  std::optional<std::string> refuses(uid_t uid, gid_t gid, Groups groups) const {
    if (uid == user) return std::nullopt;
    if (user != 0) {
      if (uid == 0) {
        return fmt::format(
            "uid 0 may not connect to a helper run as uid {}, which cannot see what program a "
            "root process runs",
            user);
      }
      return fmt::format("uid {} may not connect (allowed: uid {})", uid, user);
    }
    if (group) {
      if (gid == *group) return std::nullopt;
      const std::vector<gid_t> supplementary = groups();
      if (std::find(supplementary.begin(), supplementary.end(), *group) != supplementary.end()) {
        return std::nullopt;
      }
      return fmt::format("uid {} may not connect (allowed: root and members of group {})", uid,
                         group_name);
    }
    return fmt::format("uid {} may not connect (allowed: root)", uid);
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
// is all that is compared. `at` and `flags` as for statx.
std::optional<std::pair<dev_t, ino_t>> file_identity(int at, const char* path, int flags = 0) {
  struct statx info {};
  if (::statx(at, path, AT_STATX_DONT_SYNC | flags, STATX_INO | STATX_TYPE, &info) != 0 ||
      (info.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  return std::pair{makedev(info.stx_dev_major, info.stx_dev_minor),
                   static_cast<ino_t>(info.stx_ino)};
}

class SocketInstance final : public PipeInstance {
 public:
  SocketInstance(asio::io_context& io, stream_protocol::acceptor& acceptor,
                 const Admitted& admitted, const Fd& helper_folder)
      : acceptor_(acceptor), socket_(io), admitted_(admitted), helper_folder_(helper_folder) {}

  void start_connect(std::function<void(std::error_code)> done) override {
    acceptor_.async_accept(socket_, [this, done = std::move(done)](std::error_code error) {
      // Closed on exec, as the listening socket is: the host commands that the helper runs on
      // this thread, before anything else, must not hold a client's connection.
      if (!error) ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
      done(error);
    });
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
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      return std::unexpected(fmt::format("SO_PEERCRED failed: {}", os_error_text(errno)));
    }
    // The kernel gives 0 for a process that the helper's pid namespace cannot see, whose program
    // the helper then cannot look at.
    if (credentials.pid <= 0) {
      return std::unexpected(fmt::format(
          "SO_PEERCRED names no process for uid {}: the client runs outside the helper's pid "
          "namespace",
          credentials.uid));
    }
    if (auto refused =
            admitted_.refuses(credentials.uid, credentials.gid, [fd] { return peer_groups(fd); })) {
      return std::unexpected(std::move(*refused));
    }
    // The image check is defence in depth, not the boundary: a process may connect and then exec
    // Veltro.exe (or keep the socket in a child while it does), so any process of an admitted
    // user can pose as the client. Who may open the socket is what keeps others out.
    const std::string exe = fmt::format("/proc/{}/exe", credentials.pid);
    auto image = read_link(exe);
    if (!image) return std::unexpected(fmt::format("readlink({}) failed: {}", exe, image.error()));
    if (auto named = check_posix_peer_name(*image); !named) return std::unexpected(named.error());
    // The path text is the client's own mount namespace's view, which its user may have made
    // (a folder of theirs mounted over the helper's): the running file itself must be the
    // helper folder's Veltro.exe, looked up in the folder that was checked at start-up. Nothing
    // of the client's path is resolved, and no name of the client's choosing is looked up.
    const std::string client_name(kClientImageName);
    const auto running = file_identity(AT_FDCWD, exe.c_str());
    const auto there =
        file_identity(helper_folder_.get(), client_name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!running || !there || *running != *there) {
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
  const Fd& helper_folder_;
};

class SocketTransport final : public PipeTransport {
 public:
  explicit SocketTransport(SocketSettings settings) : settings_(std::move(settings)) {}
  ~SocketTransport() override {
    if (!socket_.acceptor) return;
    std::error_code ignored;
    socket_.acceptor->close(ignored);
    // Remove the socket only while it is still the one this run bound, and only in the folder
    // where it was bound.
    struct stat now {};
    const int at = socket_.folder.get();
    if (::fstatat(at, socket_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == socket_.bound.st_ino && now.st_dev == socket_.bound.st_dev) {
      ::unlinkat(at, socket_.name.c_str(), 0);
    }
  }

  Result<void> prepare() override {
    admitted_.user = ::geteuid();
    // The helper's own folder, from the kernel: the one place whose Veltro.exe is served. Whoever
    // may change that folder or that file could put their program there and be served, so both
    // must be changeable by root or the running user alone, as the socket's folder is; the
    // folder's descriptor is kept, and each peer's Veltro.exe is looked up through it.
    auto own = read_link("/proc/self/exe");
    if (!own) return fail("cannot find the helper's own program: {}", own.error());
    const auto folder = std::filesystem::path(*own).parent_path().string();
    const auto client = fmt::format("{}/{}", folder == "/" ? "" : folder, kClientImageName);
    const auto rule = fmt::format(
        "refusing to start: someone other than root{} could change the helper's "
        "folder or {}",
        admitted_.user == 0 ? "" : fmt::format(" or uid {}", admitted_.user), client);
    auto parts = split_checked_path(folder, "the helper's folder");
    if (!parts) return std::unexpected(std::move(parts.error()).context(rule));
    auto opened = open_owned_folder(*parts, {.make_last = false});
    if (!opened) return std::unexpected(std::move(opened.error()).context(rule));
    if (auto file = check_owned_file(*opened, std::string(kClientImageName), client); !file) {
      return std::unexpected(std::move(file.error()).context(rule));
    }
    helper_folder_ = std::move(*opened);
    return {};
  }

  std::string name() const override { return settings_.path.string(); }

  Result<std::unique_ptr<PipeInstance>> listen(asio::io_context& io) override {
    if (auto bound = bind(io); !bound) return std::unexpected(bound.error());
    return create_instance(io);
  }

  // Every instance waits on the one listening socket.
  Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context& io) override {
    return std::make_unique<SocketInstance>(io, *socket_.acceptor, admitted_, helper_folder_);
  }

 private:
  Result<void> bind(asio::io_context& io) {
    const std::string path = settings_.path.string();
    // Root's socket: root and the group's members (0660), or root alone (0600) when there is no
    // such group. Another user's run: that user alone.
    std::optional<gid_t> group;
    if (admitted_.user == 0) group = resolve_group(settings_.group);
    auto bound = bind_owned_socket(io, path, group);
    if (!bound) return std::unexpected(std::move(bound.error()));
    socket_ = std::move(*bound);
    admitted_.group = group;
    admitted_.group_name = settings_.group;
    if (admitted_.user == 0 && !group) {
      log::emit(log::Level::info, log::kTargetPipe,
                fmt::format("group {0} does not exist: only root may connect to {1}; to let a "
                            "user connect, create the group and add the user (groupadd {0}; "
                            "usermod -aG {0} USER), then restart the helper",
                            settings_.group, path));
    }
    return {};
  }

  SocketSettings settings_;
  Admitted admitted_;
  Fd helper_folder_;
  BoundSocket socket_;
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
