// Byte strings, hex and the small text helpers every program shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/result.h"

namespace veltro {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lower-case hex of every byte.
std::string hex_encode(ByteView bytes);

// Decodes hex of either case. An odd length or a non-hex character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

// Decodes hex of either case with the codec's error texts: "Odd number of digits" (checked first,
// on the byte length) or "Invalid character 'c' at position n" for the first byte that is not a
// hex digit, the byte shown as the character of that code point and n counted from 0.
Result<Bytes> hex_decode_checked(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property (the UTF-8 text is
// assumed valid; a malformed sequence is kept as it is).
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal
// ill-formed subpart (the Unicode Standard's recommended practice, chapter 3.9).
std::string utf8_lossy(std::string_view bytes);

// Someone else's text made safe for one log line: ill-formed UTF-8 replaced as utf8_lossy does,
// every control character (U+0000 to U+001F, U+007F to U+009F) and the line and paragraph
// separators (U+2028, U+2029) written as \n, \r, \t or \u{..}, a backslash as \\, and the text
// cut after `max_chars` characters of its own, with "…" in place of the rest.
std::string printable_excerpt(std::string_view text, std::size_t max_chars);

// UTF-8 to UTF-16 and back; nothing when the input is not well formed (a lone surrogate, say).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Appends the UTF-8 form of a scalar value (the caller guarantees it is not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace veltro
