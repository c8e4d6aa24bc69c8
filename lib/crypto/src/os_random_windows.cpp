// ProcessPrng from bcryptprimitives.dll, resolved once on first use.
#include "os_random_windows.h"

#include "veltro/crypto/os_random.h"

namespace veltro {

namespace os_random_windows {

ProcessPrngFn load_process_prng(const wchar_t* module_name) {
  HMODULE module = LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(module, "ProcessPrng");
  if (proc == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }
  // Through void(*)() so that the compiler accepts the change of signature.
  return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void (*)()>(proc));
}

bool fill_with(ProcessPrngFn process_prng, std::span<std::uint8_t> out) {
  if (process_prng == nullptr) return false;
  if (out.empty()) return true;
  return process_prng(out.data(), out.size()) != FALSE;
}

}  // namespace os_random_windows

bool platform_random_fill(std::span<std::uint8_t> out) {
  // A function-local static is initialised exactly once, even when threads race to it.
  static const os_random_windows::ProcessPrngFn process_prng =
      os_random_windows::load_process_prng(L"bcryptprimitives.dll");
  return os_random_windows::fill_with(process_prng, out);
}

}  // namespace veltro
