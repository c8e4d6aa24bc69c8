/*
 * Implements the hex, UTF-8 and UTF-16 helpers declared in bytes.h. One strict decoder,
 * decode_one, backs trimming, validation and the UTF-16 conversion, so all three accept the same
 * sequences. utf8_lossy repeats the same byte ranges in its own loop because it must know how far
 * a broken sequence reaches before replacing it. printable_excerpt runs utf8_lossy first, so it
 * can then take each sequence's length from its lead byte alone. append_utf8 is the shared encoder
 * for hex_decode_checked's messages and for utf16_to_utf8.
 */
#include "veltro/base/bytes.h"

#include <fmt/format.h>

namespace veltro {
namespace {

// -1 marks a non-hex byte, so callers need only test the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode White_Space (PropList.txt): the only code points trimming removes.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The remaining White_Space code points, U+2000 to U+200A, form one contiguous range.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed UTF-8 sequence at text[pos]; returns its length or 0 when malformed.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const std::size_t left = text.size() - pos;
  // The `i < left` test makes a sequence cut off by the end of the text return 0 instead of
  // reading past it.
  auto cont = [&](std::size_t i) {
    return i < left && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(text[pos + i] & 0x3F); };
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *out = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Overlongs and surrogates are refused after assembly: E0 80 80 gives 0, below 0x800, and ED
    // A0 80 gives 0xD800.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const char32_t c =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // F4 90 80 80 gives 0x110000 and is refused; F0 8F BF BF gives 0xFFFF, an overlong, and is
    // refused too.
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *out = c;
    return 4;
  }
  return 0;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0xA7 becomes "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // Refusing an odd length first guarantees that text[i + 1] is always in range.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

Result<Bytes> hex_decode_checked(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair: "0g" gives position 1, and "zz" gives position 0.
      const std::size_t at = hi < 0 ? i : i + 1;
      std::string shown;
      // The byte is taken as a code point, so byte 0xE9 appears as U+00E9 (two bytes) and the
      // message stays valid UTF-8.
      append_utf8(shown, static_cast<unsigned char>(text[at]));
      return fail("Invalid character '{}' at position {}", shown, at);
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(text, start, &c);
    // A malformed sequence ends trimming as well as any non-space character does.
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    // Steps back over at most three continuation bytes, never before start. For a text ending E3
    // 80 80 (U+3000), lead moves back two bytes, decode_one returns 3, and lead + 3 == end.
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 &&
           end - lead < 4) {
      --lead;
    }
    char32_t c = 0;
    const std::size_t n = decode_one(text, lead, &c);
    // If lead + n != end, the tail bytes do not form one sequence that ends exactly at end, so
    // they are kept.
    if (n == 0 || lead + n != end || !is_white_space(c)) break;
    end = lead;
  }
  // An all-space text leaves start at the end, so the view is empty.
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(text, pos, &c);
    // Any malformed sequence makes the answer false; an empty text is valid.
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // lo and hi narrow only the first continuation byte. E0 needs A0..BF (no overlongs), ED needs
    // 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF).
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5..FF and a stray continuation byte each become one U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    std::size_t got = 0;
    while (got < need && k < bytes.size()) {
      unsigned char c = at(k);
      unsigned char first_lo = got == 0 ? lo : 0x80;
      unsigned char first_hi = got == 0 ? hi : 0xBF;
      // The byte that breaks the run is not consumed. It is examined again as the next start, so
      // E2 82 41 becomes one U+FFFD followed by 'A'.
      if (c < first_lo || c > first_hi) break;
      ++k;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, k - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = k;
  }
  return out;
}

// Does no range or surrogate check; the value is encoded as given.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(text, pos, &c);
    if (n == 0) return std::nullopt;
    pos += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 gives 0xF600 after the subtraction, which becomes 0xD83D then 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed directly by a low one; a low surrogate with no high one
      // before it is refused below.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string printable_excerpt(std::string_view text, std::size_t max_chars) {
  // After utf8_lossy the text is well formed, which the lead-byte length rule below relies on.
  const std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size();) {
    // Checked before each character, so the ellipsis appears only when characters remain. Exactly
    // max_chars characters give no ellipsis, and max_chars 0 on a non-empty text gives only "…".
    if (chars == max_chars) {
      out += "\u2026";
      break;
    }
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch(valid.data() + i, length);
    // For a four-byte sequence code stays the lead byte (F0..F4), which matches no escape, so the
    // sequence is copied as is.
    char32_t code = lead;
    if (length == 2) {
      code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3Fu);
    } else if (length == 3) {
      code = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(ch[1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(ch[2]) & 0x3Fu);
    }
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code == '\\') {
      out += "\\\\";
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    } else {
      out += ch;
    }
    // Counts input characters, so a multi-byte escape still counts as one.
    ++chars;
    i += length;
  }
  return out;
}

}  // namespace veltro
