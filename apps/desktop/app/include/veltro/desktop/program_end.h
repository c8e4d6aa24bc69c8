// How the desktop program ends once its window has closed.
#pragma once

#include <chrono>

namespace veltro::desktop {

// How long the end of the program waits for update work that it asked to stop: a transfer ends at
// once; a name lookup or a large package's verification may take a few seconds more.
inline constexpr std::chrono::milliseconds kUpdateEndBound{std::chrono::seconds(5)};

// The end of the program, on its main thread, before main returns: the asynchronous runtime is
// stopped and its workers joined (the sessions and the status forwarder end with it; no
// disconnect is sent), then the update work is ended (updater::end_update_work: transfers asked
// to stop, partial downloads removed, update threads waited for up to `bound` and joined).
//
// Returns `code` once all of it has ended: main may then return it, and the exit handlers and
// static destructors run with no thread of ours left. When an update thread outlives the bound,
// those would tear down libraries (OpenSSL, libcurl, the C runtime's) under it: the program then
// logs why, flushes every stream and ends here with `code`, without them.
int end_program(int code, std::chrono::milliseconds bound = kUpdateEndBound);

}  // namespace veltro::desktop
