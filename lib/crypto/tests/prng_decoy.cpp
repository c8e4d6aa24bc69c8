// A module named unlike any system one, built next to the Windows random-source test, that exports
// a ProcessPrng of its own. The real source must never load it: it lives outside System32.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  std::memset(data, 0xA5, size);
  return TRUE;
}
