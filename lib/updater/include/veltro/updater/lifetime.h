// The updater's part in the start and the end of the program that uses it.
//
// Update work (a check, a download, a verification) runs on threads of its own, for as long as a
// server takes. When main returns, exit() runs the libraries' own clean-up (OpenSSL's, libcurl's,
// the C runtime's) and the static destructors, while every other thread still runs: a thread in
// the middle of a TLS handshake then works on a library torn down under it, and the process dies
// by a signal instead of exiting 0. So:
//
//   int main() {
//     veltro::updater::set_up_http();         // first, before any other thread exists
//     ...                                     // update work: start_update_thread()
//     if (!veltro::updater::end_update_work(std::chrono::seconds(5))) {
//       std::fflush(nullptr);
//       std::_Exit(0);                        // a thread outlived the bound: no exit handlers
//     }
//     return 0;
//   }
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "veltro/base/result.h"

namespace veltro::updater {

// How a transfer, a download file or an update thread that the end of the program refused or
// stopped fails.
inline constexpr std::string_view kProgramEnding = "the program is ending";

// The HTTP client's global set-up (libcurl's curl_global_init; nothing for WinHTTP). libcurl asks
// for it once, on the main thread, before any other thread exists: it initialises OpenSSL, which
// is not safe beside other threads doing the same. Later calls return the first one's outcome.
// Without it every request fails with "the HTTP client is not set up"; it never runs lazily on
// an update thread.
Result<void> set_up_http();

// Runs `work` on a thread of its own that the end of the program waits for. `work` must not
// throw. Fails with kProgramEnding once end_update_work has begun, and with "unable to start the
// updater's thread: {system error}" when the system refuses the thread; either way `work` is
// destroyed without running. Every part of `work` is destroyed before the thread counts as ended.
Result<void> start_update_thread(std::move_only_function<void()> work);

// The end of the program, from its main thread: asks every running transfer to stop (a libcurl
// transfer wakes from its wait at once; a WinHTTP request is closed under it) and refuses new
// transfers, download files and update threads; removes the partial downloads; then waits up to
// `bound` for every update thread to end, and joins them. True when all ended: the program may
// then return from main. False when one still runs: the caller must end the process without exit
// handlers (std::_Exit), after flushing what it wants kept. Must not be called on an update
// thread.
bool end_update_work(std::chrono::milliseconds bound);

}  // namespace veltro::updater
