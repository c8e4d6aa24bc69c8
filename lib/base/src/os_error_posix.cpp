// strerror_r, in whichever of its two forms the C library declares.
#include <string.h>

#include <array>

#include "veltro/base/os_error.h"

namespace veltro {
namespace {

// XSI form: 0 on success, the text is in the buffer.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
// GNU form: the text is at the returned pointer (the buffer or a static string).
[[maybe_unused]] const char* message_of(const char* result, const char*) {
  return result;
}

}  // namespace

std::string os_error_text(int code) {
  std::array<char, 256> buffer{};
  const char* message = message_of(strerror_r(code, buffer.data(), buffer.size()), buffer.data());
  return detail::os_error_text_from_message(message != nullptr ? message : "", code);
}

}  // namespace veltro
