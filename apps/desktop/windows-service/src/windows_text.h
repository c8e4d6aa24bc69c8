// Small Windows helpers shared by the helper's Windows sources (UTF-8 and UTF-16 texts, system
// error texts, an owned handle). Internal: included only by files that include <windows.h>.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "veltro/base/os_error.h"

namespace veltro::helper::win {

inline std::string error_text(DWORD code) {
  return veltro::os_error_text(static_cast<int>(code));
}

inline std::wstring widen(std::string_view text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// UTF-16 to UTF-8, each unpaired surrogate as U+FFFD.
inline std::string narrow_lossy(std::wstring_view text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // For a call that hands back a handle through a pointer; the handle held must be none.
  HANDLE* out() { return &h_; }
  // Closes the handle now, as before a wait that its other end must see closed.
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace veltro::helper::win
