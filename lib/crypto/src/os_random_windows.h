// The pieces of the Windows random source, apart so that tests can reach them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace veltro::os_random_windows {

// BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size): the process-wide generator exported by
// bcryptprimitives.dll (Windows 10 and later). It is documented always to fill the whole buffer and
// return TRUE.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

// Loads `module_name` from the System32 folder only (never from the program's folder, the current
// folder or PATH) and returns its ProcessPrng export, or null when either is missing. A found
// module stays loaded for the life of the process.
ProcessPrngFn load_process_prng(const wchar_t* module_name);

// Fills `out` through `process_prng`; false when there is no function or it reports failure.
bool fill_with(ProcessPrngFn process_prng, std::span<std::uint8_t> out);

}  // namespace veltro::os_random_windows
