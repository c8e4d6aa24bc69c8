// Folders and files that only root or the running user may change, reached without following a
// link, and the Unix socket made in such a folder through the descriptor that was checked.
// Internal to src/ (POSIX only); the helper's tests reach it to swap a folder mid-way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix_fd.h"
#include "veltro/base/result.h"

namespace veltro::helper {

// The components of an absolute path; none for "/" itself. Refused on its text alone when it is
// relative or has ".", ".." or empty components: the walk below takes each component as a name
// in the folder before, while the kernel reads "link/.." as the parent of the link's target.
// `what` names the path in the error ("socket path").
Result<std::vector<std::string>> split_checked_path(std::string_view path, std::string_view what);

// Opens the folder that `parts` name, one name at a time from the root, following no link, and
// checks every folder on the way: owned by root or the running user, and writable by nobody else.
// A folder above the last may be open to others when sticky (as /tmp: others cannot rename or
// remove what is not theirs). The last one may not: in a sticky folder anyone may still add a
// name that is missing, such as the socket's before the helper starts, or a Veltro.exe.
// `make_last` makes the last folder when missing, mode 0755 whatever the umask.
struct FolderRules {
  bool make_last = false;
};
Result<Fd> open_owned_folder(const std::vector<std::string>& parts, FolderRules rules);

// The file `name` in `folder`, when present: a regular file, not a link, owned by root or the
// running user and writable by its owner alone. `shown` is the path that errors name.
Result<void> check_owned_file(const Fd& folder, const std::string& name, const std::string& shown);

// A listening Unix socket and where it was made.
struct BoundSocket {
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  // The folder that was walked, and the socket's name in it: the socket is made, owned, moded
  // and in the end removed through this descriptor, never through the path's text again.
  Fd folder;
  std::string name;
  struct stat bound {};
};

// Points between the steps of bind_owned_socket where a test changes the file system.
struct BindHooks {
  std::function<void()> after_walk = {};
  std::function<void()> after_bind = {};
};

// Checks `path` (text, then the walk), replaces a stale socket that nobody listens on, and binds
// a socket in the walked folder: group `group` (when given) and mode 0660, or 0600 without a
// group, both set before listen() so that no one connects before they are in force. A path that
// a socket address cannot hold is refused on its text. The address the socket is bound to is its
// name in the folder: a path through the folder's descriptor would not fit every path that does.
// Only tests pass `hooks`.
Result<BoundSocket> bind_owned_socket(asio::io_context& io, std::string_view path,
                                      std::optional<gid_t> group, const BindHooks& hooks = {});

}  // namespace veltro::helper
