// FormatMessageW with the system's message table, in the user's language.
#include <windows.h>

#include <string>

#include "veltro/base/os_error.h"

namespace veltro {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string message;
  if (length != 0 && buffer != nullptr) {
    message.assign(buffer, buffer + length);  // wchar_t is a UTF-16 unit on Windows
  }
  if (buffer != nullptr) LocalFree(buffer);
  return detail::os_error_text_from_utf16(message, code);
}

}  // namespace veltro
