/* A stand-in wintun.dll for the loader test (never shipped): the three functions the helper
   calls, from their documented signatures. Creating an adapter always fails with a code of our
   own, so the caller's error shows that this library was the one loaded. */
#include <windows.h>

#define VELTRO_STANDIN_ERROR 0x2000F00Du /* customer bit set: no system code collides */

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* type,
                                                       const GUID* guid) {
  (void)name;
  (void)type;
  (void)guid;
  SetLastError(VELTRO_STANDIN_ERROR);
  return NULL;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) { (void)adapter; }

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* adapter, void* luid) {
  (void)adapter;
  (void)luid;
}
