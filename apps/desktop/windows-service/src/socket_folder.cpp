// Owned folders and files, and the socket made in one (POSIX). Every step after the walk goes
// through the walk's descriptors: a path's text resolved a second time may lead elsewhere.
#include "socket_folder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace

Result<std::vector<std::string>> split_checked_path(std::string_view path, std::string_view what) {
  if (!path.starts_with('/')) return fail("{} '{}' is not absolute", what, path);
  std::vector<std::string> parts;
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
    const bool sticky = (info.st_mode & S_ISVTX) != 0 && (!last || rules.sticky_last);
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
                                      std::optional<gid_t> group,
                                      const std::function<void()>& after_walk) {
  auto parts = split_checked_path(path, "socket path");
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(errno_error(ENAMETOOLONG));
  }
  BoundSocket socket;
  socket.name = parts->back();
  parts->pop_back();
  auto folder = open_owned_folder(*parts, {.make_last = true, .sticky_last = true});
  if (!folder) return std::unexpected(std::move(folder.error()));
  socket.folder = std::move(*folder);
  if (after_walk) after_walk();
  const int at = socket.folder.get();
  const char* name = socket.name.c_str();
  // The walked folder by its descriptor: the kernel resolves /proc/self/fd/N to the very folder
  // that was checked, wherever it has been moved since and whatever now stands at its path.
  const std::string inside = fmt::format("/proc/self/fd/{}/{}", at, socket.name);
  if (inside.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(errno_error(ENAMETOOLONG));
  }
  // A live socket is refused like a held pipe name; a stale one (nobody listening) replaced.
  struct stat existing {};
  if (::fstatat(at, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail("{} exists and is not a socket", path);
    if (someone_listens(inside)) return std::unexpected(errno_error(EADDRINUSE));
    ::unlinkat(at, name, 0);
  }
  std::error_code error;
  socket.acceptor = std::make_unique<stream_protocol::acceptor>(io);
  socket.acceptor->open(stream_protocol(), error);
  if (!error) socket.acceptor->bind(stream_protocol::endpoint(inside), error);
  if (error) return std::unexpected(Error(error.message()));
  // Nobody can connect before listen(): the owner and mode are in force before the first client
  // can arrive. Neither call follows a link, should one stand at the name.
  const auto set_up = [&]() -> Result<void> {
    if (group && ::fchownat(at, name, static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno));
    }
    if (::fchmodat(at, name, group ? 0660 : 0600, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno));
    }
    socket.acceptor->listen(1, error);
    if (error) return std::unexpected(Error(error.message()));
    if (::fstatat(at, name, &socket.bound, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno));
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
