/*
 * Turns reader faults into line and column positions and builds the English message text used for
 * reader and conversion errors. A Fault records a byte offset and an anchor kind, position picks
 * which byte to report under the chosen policy, and render packages the result as a ReaderError.
 * The msg helpers format the "invalid type / value / length" and field and variant messages, and
 * describe_* and float_text render offending values inside them.
 */
#include "veltro/json/fault.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace veltro::json {

Position position_of_byte(std::string_view text, std::size_t index) {
  if (text.empty()) return {1, 0};
  if (index >= text.size()) index = text.size() - 1;
  Position p{1, 0};
  std::size_t line_start = 0;
  // Stops before index, so a '\n' at index itself counts as the last column of its own line, not
  // as the start of the next.
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start + 1;
  return p;
}

Position Fault::position(std::string_view text, Policy policy) const {
  // kLastRead reports the last byte consumed, which is usually one before at. The other policy
  // reports at, or next for keys.
  const bool last_read = policy == Policy::kLastRead;
  switch (anchor) {
    case Anchor::kByte:
      return position_of_byte(text, at);
    case Anchor::kAfter:
      return position_of_byte(text, last_read && at > 0 ? at - 1 : at);
    case Anchor::kContainer:
      if (!last_read) return position_of_byte(text, at);
      // {1, 0} matches what position_of_byte gives for empty text.
      if (at == 0) return {1, 0};  // nothing was read before the bracket
      return position_of_byte(text, at - 1);
    case Anchor::kKey:
      // For keys the two policies use different offsets: at - 1 (floored at 0) under kLastRead,
      // otherwise the separate next offset.
      return position_of_byte(text, last_read ? (at > 0 ? at - 1 : 0) : next);
  }
  return position_of_byte(text, at);
}

ReaderError Fault::render(std::string_view text, Policy policy) const {
  const Position p = position(text, policy);
  return {message, p.line, p.column, plain};
}

std::string ReaderError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ReaderError::display_plain() const {
  // Falls back to message when no plain form was set.
  return fmt::format("{} at line {} column {}", plain.empty() ? message : plain, line, column);
}

namespace msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

namespace {

// ", expected one of `a`, `b`, `c`" and its shorter forms.
std::string expected_variants(std::span<const std::string_view> names) {
  // Examples: {} gives ", there are no variants", {a} gives ", expected `a`", {a, b} gives ",
  // expected `a` or `b`", and {a, b, c} gives ", expected one of `a`, `b`, `c`".
  if (names.empty()) return ", there are no variants";
  if (names.size() == 1) return fmt::format(", expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format(", expected `{}` or `{}`", names[0], names[1]);
  std::string out = ", expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`{}", text, expected_variants(names));
}

std::string unknown_variant_plain(std::span<const std::string_view> names) {
  return "unknown variant" + expected_variants(names);
}

std::string elements_in_sequence(std::size_t count) {
  if (count == 1) return "1 element in sequence";
  return fmt::format("{} elements in sequence", count);
}

std::string describe_integer(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string describe_negative(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string describe_float(double value) {
  return fmt::format("floating point `{}`", float_text(value));
}
std::string describe_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace msg

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is handled here because its sign would otherwise be lost. Any other finite value takes
  // the digit-splitting path below.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // A '+' after the 'e' is skipped because from_chars does not accept it, while a '-' is left for
  // from_chars to parse.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }

  const double magnitude = std::fabs(value);
  // Inside [1e-5, 1e16) the digits are written in positional form. For 1234.5, to_chars gives
  // "1.2345e+03", so digits is "12345" and int_len is 4, giving "1234.5". For 100, "1e+02" is
  // padded to "100.0". For 0.00123, exponent -3 gives "0." plus two zeros plus "123".
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Outside that range the exponent is written without '+' or zero padding: 1e20 gives "1e20" and
  // 1.5e-7 gives "1.5e-7".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}", exponent);
  return out;
}

}  // namespace veltro::json
