/*
 * Reads an environment variable through the wide Windows API, converting the name to UTF-16 and
 * the value back to UTF-8.
 */
#include "veltro/base/environment.h"

#include <windows.h>

#include "veltro/base/bytes.h"

namespace veltro {

std::optional<std::string> read_environment(std::string_view name) {
  const auto wide_name = utf8_to_utf16(name);
  if (!wide_name) return std::nullopt;
  const std::wstring key(wide_name->begin(), wide_name->end());
  // A null buffer of size zero asks for the needed length, which counts the terminating null.
  const DWORD needed = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (needed == 0) {
    // Zero is also the answer for a set but empty variable.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  const DWORD written = GetEnvironmentVariableW(key.c_str(), value.data(), needed);
  // The second call returns the length without the null, so the resize drops it; "abc" needs 4 and
  // writes 3.
  value.resize(written);
  return utf16_to_utf8(std::u16string(value.begin(), value.end()));
}

}  // namespace veltro
