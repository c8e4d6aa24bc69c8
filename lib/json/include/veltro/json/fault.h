// Reader failures: a message plus the byte it is about, rendered as a line and column by the rule
// of the program that reads (see Policy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace veltro::json {

// What the byte index of a fault points at.
enum class Anchor : std::uint8_t {
  kByte,       // `at` is a byte that cannot stand where it is; the text's length at its end
  kAfter,      // a whole value, key or literal was read and ends just before `at`
  kContainer,  // `at` is the opening bracket of an array or object of the wrong type
  kKey,        // a repeated key ends just before `at`; `next` is the first non-blank byte after it
};

// How a program places the column of a fault that is about a whole value.
enum class Policy : std::uint8_t {
  // The first byte after a value, the bracket of a wrongly typed container, the first non-blank
  // byte after a repeated key (the release manifest documents).
  kNextByte,
  // The last byte read: the value's last byte, the byte before a wrongly typed container's
  // bracket, the closing quote of a repeated key (the helper's request lines).
  kLastRead,
};

// Line counted from 1; column in bytes counted from 1 (0 only for an empty text).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failure with its position resolved: "{message} at line {line} column {column}".
struct ReaderError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // The message without the document's own text, where the message quotes some (an unknown
  // variant's name, a string found where another kind was expected); empty where it quotes none.
  // For a reader whose document comes from someone untrusted: its words never reach a user.
  std::string plain;

  std::string display() const;
  // The same with `plain` in place of the message when there is one.
  std::string display_plain() const;
  // `plain` follows from the message: two errors are equal when what they say and where is.
  friend bool operator==(const ReaderError& a, const ReaderError& b) {
    return a.message == b.message && a.line == b.line && a.column == b.column;
  }
  friend std::ostream& operator<<(std::ostream& os, const ReaderError& e) {
    return os << e.display();
  }
};

// A failure as the reader found it. Cheap to build; the position is resolved only when a caller
// renders it against the text that was read.
struct Fault {
  std::string message;
  Anchor anchor = Anchor::kByte;
  std::size_t at = 0;
  std::size_t next = 0;  // kKey only
  std::string plain;     // the message without the document's text (ReaderError::plain)

  static Fault byte(std::string message, std::size_t index) {
    return {std::move(message), Anchor::kByte, index, 0, {}};
  }
  static Fault after(std::string message, std::size_t end) {
    return {std::move(message), Anchor::kAfter, end, 0, {}};
  }
  static Fault container(std::string message, std::size_t bracket) {
    return {std::move(message), Anchor::kContainer, bracket, 0, {}};
  }
  static Fault key(std::string message, std::size_t key_end, std::size_t next_byte) {
    return {std::move(message), Anchor::kKey, key_end, next_byte, {}};
  }
  // The same fault, its message quoting the document; `without_text` says it without the quote.
  Fault quoting(std::string without_text) && {
    plain = std::move(without_text);
    return std::move(*this);
  }

  // The line and column of the fault in `text` under the caller's rule. A byte beyond the end of
  // the text stands for the text's last byte; an empty text gives line 1, column 0.
  Position position(std::string_view text, Policy policy) const;
  ReaderError render(std::string_view text, Policy policy) const;

  friend bool operator==(const Fault&, const Fault&) = default;
};

template <typename T>
using FaultOr = std::expected<T, Fault>;

// Stores a successful read into `slot`: `return json::into(v.major, c.read_u64());`.
template <typename T, typename U>
FaultOr<void> into(T& slot, FaultOr<U>&& read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

// The line and column of byte `index` of `text` (the last byte when it lies beyond the end).
Position position_of_byte(std::string_view text, std::size_t index);

// The reader's message texts, shared by every program that reads JSON.
namespace msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// "unknown variant `{text}`, expected one of `a`, `b`, `c`" ("`a` or `b`" for two names,
// "`a`" for one, "there are no variants" for none).
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// The same without the text: "unknown variant, expected one of `a`, `b`, `c`".
std::string unknown_variant_plain(std::span<const std::string_view> names);
// "1 element in sequence" or "{n} elements in sequence".
std::string elements_in_sequence(std::size_t count);

// Descriptions of a value found where another kind was expected.
std::string describe_integer(std::uint64_t value);
std::string describe_negative(std::int64_t value);
std::string describe_float(double value);         // "floating point `1.5`"
std::string describe_string(std::string_view s);  // string "a\"b"
// A string described by its kind alone, for a message that must not quote it.
inline constexpr std::string_view kStringWithoutText = "string";
std::string describe_bool(bool value);  // "boolean `true`"
}  // namespace msg

// The shortest text that reads back as the same double: positional with ".0" after a whole
// number when 1e-5 <= |v| < 1e16, else scientific without "+" (1e16, 1.8446744073709552e19, 1e-7).
// Non-finite values give "NaN", "inf" and "-inf".
std::string float_text(double value);

}  // namespace veltro::json
