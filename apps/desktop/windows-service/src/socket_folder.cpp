// Owned folders and files, and the socket made in one (POSIX). Every step after the walk goes
// through the walk's descriptors: a path's text resolved a second time may lead elsewhere.
#include "socket_folder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

#include "veltro/base/os_error.h"

namespace veltro::helper {
namespace {

using asio::local::stream_protocol;

// The system's text for an errno value, as the helper's errors carry it.
Error errno_error(int code) {
  return Error(os_error_text(code));
}

bool owner_may_be(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

enum class SocketCall { bind, connect };

// Binds or connects `socket` to `name` in `folder` and gives the call's errno (0 on success).
// The name is resolved in the very folder that was walked, and the address is the name alone:
// a path through the folder's descriptor (/proc/self/fd/N/name) is longer than some paths that a
// socket address holds. A name is resolved in the working folder, which all of a process's
// threads share (a test's, a library's): a child process with a working folder of its own makes
// the call. It shares the socket, so what it binds or connects is this process's socket.
Result<int> call_in_folder(const Fd& folder, int socket, const std::string& name, SocketCall call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(name.begin(), name.end(), address.sun_path);  // the caller checked its length
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  const long number = call == SocketCall::bind ? SYS_bind : SYS_connect;
  const int at = folder.get();
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(errno_error(errno).context("fork"));
  if (child == 0) {
    // System calls alone until the child ends: another thread may have held a lock (the
    // allocator's, a sanitizer's) when it forked, and the child would wait on it for ever.
    long rc = ::syscall(SYS_fchdir, at);
    if (rc == 0) rc = ::syscall(number, socket, &address, size);
    const int code = rc == 0 ? 0 : errno;
    while (true) ::syscall(SYS_exit_group, code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_error(errno).context("wait for the child"));
  }
  if (!WIFEXITED(status)) return fail("the child was ended by signal {}", WTERMSIG(status));
  return WEXITSTATUS(status);
}

// Whether a server listens at `name` in `folder`. The connect must not wait: with a client being
// served and others queued the listener's backlog is full, and a blocking connect would then
// hang until a place frees up, which may be never.
Result<bool> someone_listens(const Fd& folder, const std::string& name) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno_error(errno).context("socket"));
  auto called = call_in_folder(folder, fd.get(), name, SocketCall::connect);
  if (!called) return std::unexpected(std::move(called.error()));
  // EAGAIN: listening, its backlog full. Refused or gone: what a crashed run left.
  return *called == 0 || *called == EAGAIN || *called == EINPROGRESS;
}

}  // namespace

Result<std::vector<std::string>> split_checked_path(std::string_view path, std::string_view what) {
  if (!path.starts_with('/')) return fail("{} '{}' is not absolute", what, path);
  std::vector<std::string> parts;
  if (path == "/") return parts;
  std::size_t at = 1;
  while (true) {
    const auto end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty()) return fail("{} '{}' has an empty component", what, path);
    if (part == "." || part == "..") return fail("{} '{}' has a '{}' component", what, path, part);
    parts.emplace_back(part);
    if (end == path.size()) break;
    at = end + 1;
  }
  return parts;
}

Result<Fd> open_owned_folder(const std::vector<std::string>& parts, FolderRules rules) {
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(errno_error(errno).context("open /"));
  std::string walked = "/";
  const auto check = [&](int fd, bool last) -> Result<void> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno_error(errno).context(walked));
    if (!owner_may_be(info.st_uid)) return fail("{} is owned by uid {}", walked, info.st_uid);
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky = (info.st_mode & S_ISVTX) != 0 && !last;
    if (!S_ISDIR(info.st_mode) || (others_write && !sticky)) {
      return fail("{} is not a folder that only its owner may change", walked);
    }
    return {};
  };
  if (auto root = check(at.get(), parts.empty()); !root) return std::unexpected(root.error());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    walked = fmt::format("{}{}{}", walked, walked == "/" ? "" : "/", name);
    int next = ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && last && rules.make_last) {
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(errno_error(errno).context(fmt::format("create {}", walked)));
      }
      next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The mode given to mkdir passes through the umask; a strict one (077) would leave the
      // socket out of every other user's reach.
      if (next >= 0) ::fchmod(next, 0755);
    }
    if (next < 0) {
      const int error = errno;
      struct stat link {};
      if (::fstatat(at.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return fail("{} is a symbolic link", walked);
      }
      return std::unexpected(errno_error(error).context(walked));
    }
    at.reset(next);
    if (auto checked = check(at.get(), last); !checked) return std::unexpected(checked.error());
  }
  return at;
}

Result<void> check_owned_file(const Fd& folder, const std::string& name, const std::string& shown) {
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error(errno).context(shown));
  }
  if (S_ISLNK(info.st_mode)) return fail("{} is a symbolic link", shown);
  if (!owner_may_be(info.st_uid)) return fail("{} is owned by uid {}", shown, info.st_uid);
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("{} is not a file that only its owner may change", shown);
  }
  return {};
}

Result<BoundSocket> bind_owned_socket(asio::io_context& io, std::string_view path,
                                      std::optional<gid_t> group, const BindHooks& hooks) {
  auto parts = split_checked_path(path, "socket path");
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->empty()) return fail("socket path '{}' names no socket", path);
  // Clients connect by the whole path, which must fit a socket address with its ending zero.
  constexpr std::size_t kLongest = sizeof(sockaddr_un{}.sun_path) - 1;
  if (path.size() > kLongest) {
    return fail("socket path '{}' is {} bytes long: a socket address holds at most {}", path,
                path.size(), kLongest);
  }
  BoundSocket socket;
  socket.name = parts->back();
  parts->pop_back();
  auto folder = open_owned_folder(*parts, {.make_last = true});
  if (!folder) return std::unexpected(std::move(folder.error()));
  socket.folder = std::move(*folder);
  if (hooks.after_walk) hooks.after_walk();
  const int at = socket.folder.get();
  const char* name = socket.name.c_str();
  // A live socket is refused like a held pipe name; a stale one (nobody listening) replaced.
  struct stat existing {};
  if (::fstatat(at, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail("{} exists and is not a socket", path);
    auto listening = someone_listens(socket.folder, socket.name);
    if (!listening) return std::unexpected(std::move(listening.error()).context("connect"));
    if (*listening) return std::unexpected(errno_error(EADDRINUSE));
    ::unlinkat(at, name, 0);
  }
  // Closed on exec: a host command that the helper runs must not hold its socket, nor could
  // anything that holds it take the helper's clients.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno).context("socket"));
  std::error_code error;
  socket.acceptor = std::make_unique<stream_protocol::acceptor>(io);
  socket.acceptor->assign(stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(errno_error(error.value()).context("socket"));
  }
  auto bound = call_in_folder(socket.folder, socket.acceptor->native_handle(), socket.name,
                              SocketCall::bind);
  if (bound && *bound != 0) bound = std::unexpected(errno_error(*bound));
  if (!bound) return std::unexpected(std::move(bound.error()).context("bind"));
  if (hooks.after_bind) hooks.after_bind();
  // Nobody can connect before listen(): the owner and mode are in force before the first client
  // can arrive. Neither call follows a link, should one stand at the name.
  const auto set_up = [&]() -> Result<void> {
    if (group && ::fchownat(at, name, static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno).context(fmt::format("chown to group {}", *group)));
    }
    const mode_t mode = group ? 0660 : 0600;
    if (::fchmodat(at, name, mode, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno).context(fmt::format("chmod {:04o}", mode)));
    }
    socket.acceptor->listen(1, error);
    if (error) return std::unexpected(errno_error(error.value()).context("listen"));
    if (::fstatat(at, name, &socket.bound, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno).context("stat"));
    }
    return {};
  };
  if (auto ready = set_up(); !ready) {
    socket.acceptor->close(error);
    ::unlinkat(at, name, 0);
    return std::unexpected(std::move(ready.error()));
  }
  return socket;
}

}  // namespace veltro::helper
