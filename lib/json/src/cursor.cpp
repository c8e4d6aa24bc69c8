/*
 * Reads JSON text in place by byte position: peek skips blanks and shows the next byte, the scan
 * helpers consume literals, numbers, strings and hex escapes, and the container steps
 * (begin_object, next_key, expect_colon, begin_array, next_element, end_fixed_array) check commas,
 * colons and closing brackets. Entering a container takes a unit of budget_ through take_unit, and
 * each closing bracket read by next_key, next_element, end_fixed_array or read_variant returns it
 * through give_unit. The typed readers, read_value and skip_value build on these steps. Every
 * failure is a Fault holding a byte index, so no line or column is worked out until a caller
 * renders it.
 */
#include "veltro/json/cursor.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "veltro/base/bytes.h"

namespace veltro::json {
namespace {

// The four JSON blanks only; a form feed or vertical tab is content and fails wherever a value or
// separator is expected.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The returned std::unexpected<Fault> converts to any FaultOr<T>, so one helper serves every
// reader.
std::unexpected<Fault> fail_byte(std::string_view message, std::size_t index) {
  return std::unexpected(Fault::byte(std::string(message), index));
}

// Gives -1 for any byte that is not a hex digit; the caller must check for it before using the
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a number whose conversion left the double range is tiny rather than huge: the
// decimal exponent of its first non-zero digit is negative.
bool is_underflow(std::string_view int_digits, std::string_view frac_digits, std::string_view exp) {
  // Example "0.000012e-400": the integer digits are all zeros, so lead stays -1 and the fraction
  // sets it to -5 (its fifth digit); the exponent -400 gives -405 < 0, which is underflow. For
  // "1e400" lead is 0 and the sum is 400, which is overflow.
  long long lead = -1;  // decimal exponent of the first non-zero digit, before the exponent part
  for (std::size_t i = 0; i < int_digits.size(); ++i) {
    if (int_digits[i] != '0') {
      lead = static_cast<long long>(int_digits.size() - i) - 1;
      break;
    }
  }
  if (lead < 0) {
    for (std::size_t i = 0; i < frac_digits.size(); ++i) {
      if (frac_digits[i] != '0') {
        lead = -static_cast<long long>(i) - 1;
        break;
      }
    }
  }
  bool negative = false;
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
    negative = exp[0] == '-';
    exp.remove_prefix(1);
  }
  long long e = 0;
  for (const char c : exp) {
    e = std::min<long long>(e * 10 + (c - '0'), 1'000'000'000LL);  // saturates; enough either way
  }
  // A negative sum puts the first non-zero digit below the units place, so the true value lies
  // below 1 and could only have left the range by being too small.
  return lead + (negative ? -e : e) < 0;
}

}  // namespace

// kind says which member holds the value; the other two keep their zero defaults.
struct Cursor::Number {
  Value::Kind kind = Value::Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// Skipping blanks moves pos_ for good, so after a call pos_ sits on the byte returned (or at the
// end of the text). Callers rely on this when they step over that byte or report pos_.
std::optional<char> Cursor::peek() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Example "nul" at the end of the text gives kEofValue at the text's length, and "nulx" gives
// kExpectedIdent at the x. Bytes after the word are not checked here, so "nullx" returns success
// with pos_ on the x.
FaultOr<void> Cursor::scan_literal(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= text_.size()) return fail_byte(msg::kEofValue, text_.size());
    if (text_[pos_] != expected) return fail_byte(msg::kExpectedIdent, pos_);
    ++pos_;
  }
  return {};
}

// Needs pos_ < size on a '-' or digit, because the first byte is read before any bound check;
// every caller peeks first. A leading zero followed by a digit fails at that second digit: "01"
// fails at index 1. A fraction or exponent needs at least one digit: "1." and "1e+" fail at the
// byte after the dot or sign.
FaultOr<Cursor::Number> Cursor::scan_number(bool evaluate) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const std::size_t int_start = pos_;
  if (pos_ >= n || !is_digit(text_[pos_])) return fail_byte(msg::kInvalidNumber, pos_);
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail_byte(msg::kInvalidNumber, pos_);
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view int_digits = text_.substr(int_start, pos_ - int_start);
  std::string_view frac_digits;
  std::string_view exp_digits;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    const std::size_t frac_start = pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return fail_byte(msg::kInvalidNumber, pos_);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    frac_digits = text_.substr(frac_start, pos_ - frac_start);
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    const std::size_t exp_start = pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return fail_byte(msg::kInvalidNumber, pos_);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    exp_digits = text_.substr(exp_start, pos_ - exp_start);
  }
  Number out;
  // With evaluate false only the syntax is checked and pos_ still moves past the number;
  // skip_value uses this and ignores the zero result.
  if (!evaluate) return out;

  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (const char c : int_digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // This is magnitude * 10 + digit > max rearranged so nothing overflows: 18446744073709551615
      // fits, while 18446744073709551616 stops here and falls through to the double path.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (fits && !negative) {
      out.kind = Value::Kind::kUnsigned;
      out.u = magnitude;
      return out;
    }
    // Magnitude 0 ("-0") is excluded and becomes the double -0.0. Magnitude 2^63 is set to the i64
    // minimum directly, because negating it as an i64 would overflow.
    if (fits && negative && magnitude >= 1 && magnitude <= kMinMagnitude) {
      out.kind = Value::Kind::kNegative;
      out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return out;
    }
  }
  // Fractions, exponents, -0 and integers outside both ranges land here; from_chars reads the
  // whole text including the minus sign, so "18446744073709551616" becomes 1.8446744073709552e19.
  out.kind = Value::Kind::kDouble;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  const auto r = std::from_chars(first, last, out.d);
  // A huge number fails on its last byte (pos_ - 1); a tiny one becomes zero that keeps its sign:
  // "1e-400" gives 0.0 and "-1e-400" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (!is_underflow(int_digits, frac_digits, exp_digits)) {
      return fail_byte(msg::kNumberOutOfRange, pos_ - 1);
    }
    out.d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || std::isinf(out.d)) {
    return fail_byte(msg::kNumberOutOfRange, pos_ - 1);
  }
  return out;
}

// pos_ is on the first hex digit and advances only on success. Fewer than four bytes left gives
// kEofString at the text's length; a bad digit anywhere among the four is reported at the fourth.
FaultOr<std::uint16_t> Cursor::scan_hex4() {
  if (text_.size() - pos_ < 4) return fail_byte(msg::kEofString, text_.size());
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) return fail_byte(msg::kInvalidEscape, pos_ + 3);
    v = v * 16 + static_cast<unsigned>(h);
  }
  pos_ += 4;
  return static_cast<std::uint16_t>(v);
}

// At the opening quote. With `out` the value is kept and surrogate escapes must pair up; without
// it only the form of each escape is checked.
FaultOr<void> Cursor::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  // Each run of plain bytes is appended in one piece; bytes at or above 0x80 are not controls
  // after the unsigned char cast, so they are copied unchanged, without any UTF-8 check.
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (pos_ >= n) return fail_byte(msg::kEofString, n);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    // The only byte left to stop the run is a control below 0x20, which JSON forbids unescaped.
    if (c != '\\') return fail_byte(msg::kControlCharacter, pos_);
    ++pos_;
    if (pos_ >= n) return fail_byte(msg::kEofString, n);
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // pos_ has already moved past the escape letter, so pos_ - 1 puts the fault on it: for
        // "\x" the fault is on the x.
        return fail_byte(msg::kInvalidEscape, pos_ - 1);
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      continue;
    }
    auto unit = scan_hex4();
    if (!unit) return std::unexpected(std::move(unit.error()));
    if (!out) continue;
    char32_t code = *unit;
    // A low-half unit with no high half before it fails on its own last hex digit.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail_byte(msg::kLoneLeadingSurrogate, pos_ - 1);
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (pos_ >= n) return fail_byte(msg::kEofString, n);
        if (text_[pos_++] != expected) return fail_byte(msg::kUnexpectedEndOfHexEscape, pos_ - 1);
      }
      auto low = scan_hex4();
      if (!low) return std::unexpected(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) return fail_byte(msg::kLoneLeadingSurrogate, pos_ - 1);
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(*out, code);
  }
}

// Fails while budget_ is 1 or less, so a successful take never drives it below 1. The fault lands
// on the opening bracket, because callers consume the bracket only after the unit is granted.
FaultOr<void> Cursor::take_unit() {
  if (budget_ <= 1) return fail_byte(msg::kRecursionLimit, pos_);
  --budget_;
  return {};
}

FaultOr<Container> Cursor::begin_object() {
  // End of text also fails this test, since an empty optional is never '{'; invalid_type then
  // reports kEofValue. The kind is checked before the budget and the bracket is consumed last.
  if (peek() != '{') return std::unexpected(invalid_type("map"));
  if (auto unit = take_unit(); !unit) return std::unexpected(std::move(unit.error()));
  ++pos_;
  return Container{};
}

FaultOr<Container> Cursor::begin_array() {
  if (peek() != '[') return std::unexpected(invalid_type("a sequence"));
  if (auto unit = take_unit(); !unit) return std::unexpected(std::move(unit.error()));
  ++pos_;
  return Container{};
}

// object.first lets the first member in without a comma, and every later one must follow a comma.
// '}' is tested first, so it closes the object at any point and returns the unit. Examples: "{,":
// fails with kKeyMustBeString at the comma; {"a":1,} fails with kTrailingComma at the brace.
FaultOr<std::optional<std::string>> Cursor::next_key(Container& object) {
  auto c = peek();
  if (!c) return fail_byte(msg::kEofObject, text_.size());
  if (*c == '}') {
    ++pos_;
    give_unit();
    return std::optional<std::string>();
  }
  if (object.first) {
    object.first = false;
  } else if (*c == ',') {
    ++pos_;
    c = peek();
    // Running out of text right after a comma counts as a missing value, not an unclosed object.
    if (!c) return fail_byte(msg::kEofValue, text_.size());
    if (*c == '}') return fail_byte(msg::kTrailingComma, pos_);
  } else {
    return fail_byte(msg::kExpectedObjectCommaOrEnd, pos_);
  }
  if (*c != '"') return fail_byte(msg::kKeyMustBeString, pos_);
  std::string key;
  if (auto s = scan_string(&key); !s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(key));
}

FaultOr<void> Cursor::expect_colon() {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofObject, text_.size());
  if (*c != ':') return fail_byte(msg::kExpectedColon, pos_);
  ++pos_;
  return {};
}

// A true result means an element is due and the caller must read exactly one value next. "[1 2]"
// fails with kExpectedListCommaOrEnd at the 2; "[1,]" fails with kTrailingComma at the bracket.
FaultOr<bool> Cursor::next_element(Container& array) {
  auto c = peek();
  if (!c) return fail_byte(msg::kEofList, text_.size());
  if (*c == ']') {
    ++pos_;
    give_unit();
    return false;
  }
  if (array.first) {
    array.first = false;
    return true;
  }
  if (*c != ',') return fail_byte(msg::kExpectedListCommaOrEnd, pos_);
  ++pos_;
  c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  if (*c == ']') return fail_byte(msg::kTrailingComma, pos_);
  return true;
}

// Called once every field of an array record has been read, so only ']' may follow. A surplus
// element fails with kTrailingCharacters on its first byte, as in "[1,2,3]" for a two-field
// record, and "[1,2,]" fails with kTrailingComma instead.
FaultOr<void> Cursor::end_fixed_array(Container& /*array*/) {
  auto c = peek();
  if (!c) return fail_byte(msg::kEofList, text_.size());
  if (*c == ']') {
    ++pos_;
    give_unit();
    return {};
  }
  if (*c == ',') {
    ++pos_;
    c = peek();
    if (!c) return fail_byte(msg::kEofValue, text_.size());
    if (*c == ']') return fail_byte(msg::kTrailingComma, pos_);
  }
  return fail_byte(msg::kTrailingCharacters, pos_);
}

// Blanks after the value pass, because peek skips them before looking for content.
FaultOr<void> Cursor::expect_end() {
  if (peek()) return fail_byte(msg::kTrailingCharacters, pos_);
  return {};
}

// Scalars are consumed before the fault is built, so after() places it just past the value;
// containers are left unread and the fault names their bracket. Either way the cursor may have
// moved. A malformed scalar returns its own scan fault instead: "tru" gives kEofValue.
Fault Cursor::invalid_type(std::string_view expected) {
  const auto c = peek();
  if (!c) return Fault::byte(std::string(msg::kEofValue), text_.size());
  switch (*c) {
    case 'n':
      if (auto r = scan_literal("null"); !r) return std::move(r.error());
      return after(msg::invalid_type("null", expected));
    case 't':
      if (auto r = scan_literal("true"); !r) return std::move(r.error());
      return after(msg::invalid_type(msg::describe_bool(true), expected));
    case 'f':
      if (auto r = scan_literal("false"); !r) return std::move(r.error());
      return after(msg::invalid_type(msg::describe_bool(false), expected));
    case '"': {
      std::string s;
      if (auto r = scan_string(&s); !r) return std::move(r.error());
      // The plain form drops the document's text, so "invalid type: string, expected u8" can be
      // shown where the quoted string must not be.
      return after(msg::invalid_type(msg::describe_string(s), expected))
          .quoting(msg::invalid_type(msg::kStringWithoutText, expected));
    }
    case '[':
      return Fault::container(msg::invalid_type("sequence", expected), pos_);
    case '{':
      return Fault::container(msg::invalid_type("map", expected), pos_);
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto number = scan_number(true);
    if (!number) return std::move(number.error());
    // A number read where a u8 was expected gives messages such as "invalid type: floating point
    // `1.5`, expected u8".
    switch (number->kind) {
      case Value::Kind::kUnsigned:
        return after(msg::invalid_type(msg::describe_integer(number->u), expected));
      case Value::Kind::kNegative:
        return after(msg::invalid_type(msg::describe_negative(number->i), expected));
      default:
        return after(msg::invalid_type(msg::describe_float(number->d), expected));
    }
  }
  // Any byte that cannot start a value is reported where it stands.
  return Fault::byte(std::string(msg::kExpectedValue), pos_);
}

// Called just after a key has been scanned, so pos_ is past its closing quote. The blank skip
// works on a copy and leaves the cursor unmoved: for "a" : the key ends at the space and next
// points at the colon.
Fault Cursor::duplicate_field(std::string_view name) const {
  std::size_t next = pos_;
  while (next < text_.size() && is_blank(text_[next])) ++next;
  return Fault::key(msg::duplicate_field(name), pos_, next);
}

FaultOr<std::string> Cursor::read_string() {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  if (*c != '"') return std::unexpected(invalid_type("a string"));
  std::string out;
  if (auto r = scan_string(&out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

FaultOr<bool> Cursor::read_bool() {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  if (*c == 't' || *c == 'f') {
    const bool value = *c == 't';
    if (auto r = scan_literal(value ? "true" : "false"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return value;
  }
  return std::unexpected(invalid_type("a boolean"));
}

FaultOr<void> Cursor::read_null(std::string_view expected) {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  if (*c == 'n') return scan_literal("null");
  return std::unexpected(invalid_type(expected));
}

// Every number is consumed before it is judged, so each fault here sits after it. The wrong sign
// or size is a value error ("-1", or 300 for a u8); a fraction, exponent or integer beyond u64
// comes back as a double and is a type error.
FaultOr<std::uint64_t> Cursor::read_unsigned(std::uint64_t max, std::string_view expected) {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(expected));
  auto number = scan_number(true);
  if (!number) return std::unexpected(std::move(number.error()));
  switch (number->kind) {
    case Value::Kind::kUnsigned:
      if (number->u <= max) return number->u;
      return std::unexpected(after(msg::invalid_value(msg::describe_integer(number->u), expected)));
    case Value::Kind::kNegative:
      return std::unexpected(
          after(msg::invalid_value(msg::describe_negative(number->i), expected)));
    default:
      return std::unexpected(after(msg::invalid_type(msg::describe_float(number->d), expected)));
  }
}

// The narrowing cast keeps the value, because read_unsigned has already turned down anything above
// 0xFF.
FaultOr<std::uint8_t> Cursor::read_u8() {
  auto v = read_unsigned(0xFF, "u8");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}
FaultOr<std::uint16_t> Cursor::read_u16() {
  auto v = read_unsigned(0xFFFF, "u16");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}
FaultOr<std::uint32_t> Cursor::read_u32() {
  auto v = read_unsigned(0xFFFF'FFFF, "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}
FaultOr<std::uint64_t> Cursor::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Accepts "name" or {"name": null}; names are compared byte for byte and the first equal one wins.
// In the object form, "{}" fails at the brace, a second member fails at its comma, and a non-null
// value fails through read_null as "invalid type: ..., expected unit". Any other byte fails with
// kExpectedValue where it stands.
FaultOr<std::size_t> Cursor::read_variant(Names names) {
  const auto find = [&](std::string_view text) -> FaultOr<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return std::unexpected(
        after(msg::unknown_variant(text, names)).quoting(msg::unknown_variant_plain(names)));
  };
  auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  if (*c == '"') {
    std::string name;
    if (auto r = scan_string(&name); !r) return std::unexpected(std::move(r.error()));
    return find(name);
  }
  if (*c != '{') return fail_byte(msg::kExpectedValue, pos_);
  if (auto unit = take_unit(); !unit) return std::unexpected(std::move(unit.error()));
  ++pos_;
  c = peek();
  if (!c) return fail_byte(msg::kEofObject, text_.size());
  if (*c == '}') return fail_byte(msg::kExpectedValue, pos_);
  if (*c != '"') return fail_byte(msg::kKeyMustBeString, pos_);
  std::string name;
  if (auto r = scan_string(&name); !r) return std::unexpected(std::move(r.error()));
  auto index = find(name);
  // An unknown name is reported before the colon is looked at, so its fault sits just after the
  // key's closing quote.
  if (!index) return index;
  if (auto colon = expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
  if (auto unit = read_null("unit"); !unit) return std::unexpected(std::move(unit.error()));
  c = peek();
  if (!c) return fail_byte(msg::kEofObject, text_.size());
  if (*c != '}') return fail_byte(msg::kExpectedValue, pos_);
  ++pos_;
  give_unit();
  return index;
}

// The object form tracks which fields were seen and matches keys byte for byte with a linear
// search. A repeated record key fails at once, before its colon; unknown keys have their values
// skipped. The missing-field check runs only after the closing brace, so its fault sits after the
// brace. The callback must consume exactly one value each time it is called.
FaultOr<void> Cursor::read_record(const Record& record, FieldReader read) {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  const std::size_t count = record.fields.size();
  if (*c == '{') {
    auto object = begin_object();
    if (!object) return std::unexpected(std::move(object.error()));
    std::vector<bool> seen(count, false);
    for (;;) {
      auto key = next_key(*object);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (record.fields[i].key == **key) {
          index = i;
          break;
        }
      }
      if (index < count && seen[index]) return std::unexpected(duplicate_field(**key));
      // The error is passed back as it stands, since its type already matches this function's
      // result.
      if (auto colon = expect_colon(); !colon) return colon;
      if (index == count) {
        if (auto skipped = skip_value(); !skipped) return skipped;
        continue;
      }
      seen[index] = true;
      if (auto field = read(*this, index); !field) return field;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (record.fields[i].required && !seen[i]) {
        return std::unexpected(after(msg::missing_field(record.fields[i].key)));
      }
    }
    return {};
  }
  if (*c == '[') {
    auto array = begin_array();
    if (!array) return std::unexpected(std::move(array.error()));
    bool ended = false;
    // Once ']' has been seen, ended stays set and each remaining field must be optional, keeping
    // its default. With three fields and only the third optional, "[v,c]" succeeds and "[v]" fails
    // at field 1 with "invalid length 1, expected {count_text}".
    for (std::size_t i = 0; i < count; ++i) {
      if (!ended) {
        auto more = next_element(*array);
        if (!more) return std::unexpected(std::move(more.error()));
        ended = !*more;
      }
      if (ended) {
        if (record.fields[i].required) {
          return std::unexpected(after(msg::invalid_length(i, record.count_text)));
        }
        continue;
      }
      if (auto field = read(*this, i); !field) return field;
    }
    // When ']' ended the loop early, next_element has already consumed it and returned the unit;
    // otherwise end_fixed_array must find it.
    if (!ended) return end_fixed_array(*array);
    return {};
  }
  return std::unexpected(invalid_type(record.expected));
}

FaultOr<Value> Cursor::read_value() {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofValue, text_.size());
  return read_value_at(*c);
}

// Recursion depth is bounded by the budget, which begin_array and begin_object draw on at each
// level.
FaultOr<Value> Cursor::read_value_at(char first) {
  switch (first) {
    case 'n':
      if (auto r = scan_literal("null"); !r) return std::unexpected(std::move(r.error()));
      return Value::null();
    case 't':
      if (auto r = scan_literal("true"); !r) return std::unexpected(std::move(r.error()));
      return Value::boolean(true);
    case 'f':
      if (auto r = scan_literal("false"); !r) return std::unexpected(std::move(r.error()));
      return Value::boolean(false);
    case '"': {
      std::string s;
      if (auto r = scan_string(&s); !r) return std::unexpected(std::move(r.error()));
      return Value::string(std::move(s));
    }
    case '[': {
      auto array = begin_array();
      if (!array) return std::unexpected(std::move(array.error()));
      Array out;
      for (;;) {
        auto more = next_element(*array);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return Value::array(std::move(out));
        auto element = read_value();
        if (!element) return element;
        out.push_back(std::move(*element));
      }
    }
    case '{': {
      auto object = begin_object();
      if (!object) return std::unexpected(std::move(object.error()));
      Object out;
      for (;;) {
        auto key = next_key(*object);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return Value::object(std::move(out));
        if (auto colon = expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
        auto member = read_value();
        if (!member) return member;
        // Members are appended in document order with repeated keys kept, so sorted_unique can
        // later apply the keep-the-last rule.
        out.emplace_back(std::move(**key), std::move(*member));
      }
    }
    default:
      break;
  }
  if (first == '-' || is_digit(first)) {
    auto number = scan_number(true);
    if (!number) return std::unexpected(std::move(number.error()));
    switch (number->kind) {
      case Value::Kind::kUnsigned:
        return Value::unsigned_integer(number->u);
      case Value::Kind::kNegative:
        return Value::negative_integer(number->i);
      default:
        return Value::floating(number->d);
    }
  }
  return fail_byte(msg::kExpectedValue, pos_);
}

// The key is checked for form only and thrown away, since skipping needs no key text.
FaultOr<void> Cursor::skip_key_and_colon() {
  const auto c = peek();
  if (!c) return fail_byte(msg::kEofObject, text_.size());
  if (*c != '"') return fail_byte(msg::kKeyMustBeString, pos_);
  if (auto key = scan_string(nullptr); !key) return key;
  return expect_colon();
}

// Works without recursion: open holds the brackets still unclosed and does not draw on the nesting
// budget. Each pass reads one value, then closes brackets until a comma asks for another. Trace
// [{"a":1},2]: push '[', push '{', skip "a":, scan 1, close '}', take the comma, scan 2, close
// ']', and open is empty.
FaultOr<void> Cursor::skip_value() {
  std::string open;  // the brackets of the containers entered so far
  for (;;) {
    // A value is due.
    auto c = peek();
    if (!c) return fail_byte(msg::kEofValue, text_.size());
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        // The first byte picks the literal to match; any misspelling then fails inside
        // scan_literal.
        const std::string_view word = *c == 'n' ? "null" : *c == 't' ? "true" : "false";
        if (auto r = scan_literal(word); !r) return r;
        break;
      }
      case '"':
        if (auto r = scan_string(nullptr); !r) return r;
        break;
      case '[':
      case '{': {
        const char bracket = *c;
        ++pos_;
        c = peek();
        if (!c) return fail_byte(bracket == '[' ? msg::kEofList : msg::kEofObject, text_.size());
        if (*c == (bracket == '[' ? ']' : '}')) {
          ++pos_;
          break;  // empty: a complete value
        }
        open.push_back(bracket);
        if (bracket == '{') {
          if (auto r = skip_key_and_colon(); !r) return r;
        }
        // After '{' the key and colon are already consumed, so the next pass starts at the
        // member's value just as it would at an array element.
        continue;  // the first element or member value
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto r = scan_number(false); !r) return std::unexpected(std::move(r.error()));
          break;
        }
        return fail_byte(msg::kExpectedValue, pos_);
    }
    // A value is complete: close containers until a comma asks for the next value.
    for (;;) {
      if (open.empty()) return {};
      const char bracket = open.back();
      const char close = bracket == '[' ? ']' : '}';
      c = peek();
      if (!c) return fail_byte(bracket == '[' ? msg::kEofList : msg::kEofObject, text_.size());
      if (*c == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (*c != ',') {
        return fail_byte(
            bracket == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd, pos_);
      }
      ++pos_;
      c = peek();
      if (!c) return fail_byte(msg::kEofValue, text_.size());
      // After a comma inside an object, the key and colon are consumed below so that the next pass
      // again starts at a value.
      if (*c == close) return fail_byte(msg::kTrailingComma, pos_);
      if (bracket == '{') {
        if (auto r = skip_key_and_colon(); !r) return r;
      }
      break;
    }
  }
}

// Reads a whole text with a fresh cursor over it, passing read_value to read_whole as the reader.
FaultOr<Value> parse_value(std::string_view text) {
  Cursor c(text);
  return read_whole(c, [](Cursor& cur) { return cur.read_value(); });
}

}  // namespace veltro::json
