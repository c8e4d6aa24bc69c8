/*
 * Shapes operating-system error messages into one text ending in " (os error N)". A UTF-16 system
 * message first loses its trailing line breaks and blanks, then becomes UTF-8 with lone surrogates
 * replaced. After that it passes through the same formatter as a narrow message.
 */
#include "veltro/base/os_error.h"

#include <fmt/format.h>

#include "veltro/base/bytes.h"

namespace veltro::detail {

std::string os_error_text_from_message(std::string_view message, int code) {
  // An empty message, including one that was only trailing blanks, still names the code: 1234
  // gives "Unknown error 1234 (os error 1234)".
  if (message.empty()) return fmt::format("Unknown error {} (os error {})", code, code);
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text_from_utf16(std::u16string_view system_message, int code) {
  auto is_trailing_space = [](char16_t c) {
    return c == u'\r' || c == u'\n' || c == u' ' || c == u'\t';
  };
  // Only the trailing run goes; interior line breaks stay in the text.
  while (!system_message.empty() && is_trailing_space(system_message.back())) {
    system_message.remove_suffix(1);
  }
  std::string message;
  message.reserve(system_message.size());
  for (std::size_t i = 0; i < system_message.size(); ++i) {
    char32_t c = system_message[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < system_message.size() &&
        system_message[i + 1] >= 0xDC00 && system_message[i + 1] <= 0xDFFF) {
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is
      // skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(system_message[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(message, c);
  }
  return os_error_text_from_message(message, code);
}

}  // namespace veltro::detail
