// The streaming JSON reader: a cursor over one text that reads typed values in place, skips what
// it is not asked for without recursion, and reports every failure as a Fault anchored to a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltro/json/fault.h"
#include "veltro/json/value.h"

namespace veltro::json {

// Accepted names of an enumeration, in code order: the position of a name is its code.
using Names = std::span<const std::string_view>;

// One key of a record, in declaration order.
struct Field {
  std::string_view key;
  bool required = true;  // false: the record already holds the default when the key is absent
};

// The shape of a record: its keys and the texts that its errors quote.
struct Record {
  std::string_view expected;    // "struct Version": a value of the wrong kind
  std::string_view count_text;  // "struct Version with 4 elements": an array form that is too short
  std::span<const Field> fields;
  // Parsed values only (from_value.h): the expectation when an array form is too long; empty
  // gives "{n} elements in sequence" with the number of fields.
  std::string_view surplus = {};
};

class Cursor;

// A borrowed callable `FaultOr<void>(Cursor&, std::size_t field)`; a lambda written in the call
// itself lives until the call returns, which is as long as it is used.
class FieldReader {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FieldReader>)
      FieldReader(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Cursor& c, std::size_t i) -> FaultOr<void> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(c, i);
        }) {}
  FaultOr<void> operator()(Cursor& c, std::size_t field) const { return call_(object_, c, field); }

 private:
  void* object_;
  FaultOr<void> (*call_)(void*, Cursor&, std::size_t);
};

// An open array or object (see Cursor::begin_array and Cursor::begin_object).
struct Container {
  bool first = true;
};

class Cursor {
 public:
  // At most budget - 1 arrays and objects that the reader descends into may be open at once.
  static constexpr unsigned kDefaultBudget = 128;

  explicit Cursor(std::string_view text, unsigned budget = kDefaultBudget)
      : text_(text), budget_(budget) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }

  // Skips blanks (space, tab, line feed, carriage return) and returns the next byte without
  // consuming it; nothing at the end of the text.
  std::optional<char> peek();

  // ---- Typed values. Each skips leading blanks; a value of another kind fails with
  // "invalid type: {found}, expected {what}" where `what` is the text named here.
  FaultOr<std::string> read_string();  // "a string"
  FaultOr<bool> read_bool();           // "a boolean"
  FaultOr<std::uint8_t> read_u8();     // "u8"
  FaultOr<std::uint16_t> read_u16();   // "u16"
  FaultOr<std::uint32_t> read_u32();   // "u32"
  FaultOr<std::uint64_t> read_u64();   // "u64"
  // An unsigned integer up to `max`; a larger or negative integer fails with
  // "invalid value: integer `n`, expected {expected}", any fraction or exponent as a float.
  FaultOr<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // The literal null; any other value fails naming `expected` ("unit" for enumerations).
  FaultOr<void> read_null(std::string_view expected = "unit");

  // null gives nothing; anything else is read by `read`.
  template <typename F>
  auto read_optional(F&& read)
      -> FaultOr<std::optional<typename std::invoke_result_t<F, Cursor&>::value_type>>;

  // A JSON array whose elements `read_element` reads in order ("a sequence").
  template <typename F>
  auto read_list(F&& read_element)
      -> FaultOr<std::vector<typename std::invoke_result_t<F, Cursor&>::value_type>>;

  // An enumeration value by name: a string equal to one of `names`, or an object with one such
  // key whose value is null. Gives the position of the name.
  FaultOr<std::size_t> read_variant(Names names);
  template <typename E>
  FaultOr<E> read_enum(Names names) {
    auto index = read_variant(names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }

  // A record in object form (keys matched byte for byte, unknown keys skipped with their values,
  // "duplicate field", "missing field" in declaration order) or in array form (fields in
  // declaration order, "invalid length" for the first required field the array lacks). `read`
  // is called with the field's position and reads its value into the caller's record.
  FaultOr<void> read_record(const Record& record, FieldReader read);

  // Any value, kept. Every array and object takes a unit of the nesting budget.
  FaultOr<Value> read_value();

  // Any well-formed value, not kept: no budget, no recursion, escapes checked only for form.
  FaultOr<void> skip_value();

  // ---- Containers, for readers with rules of their own.
  // Opens the object or array whose bracket is next, taking one unit of the nesting budget
  // ("recursion limit exceeded" at the bracket when it is the last one).
  FaultOr<Container> begin_object();
  FaultOr<Container> begin_array();
  // The next member's key (escapes resolved), or nothing when "}" closed the object.
  FaultOr<std::optional<std::string>> next_key(Container& object);
  FaultOr<void> expect_colon();
  // True when another element follows; false when "]" closed the array.
  FaultOr<bool> next_element(Container& array);
  // After the last element that a fixed-size array may hold: "]" must follow ("trailing comma",
  // "trailing characters" at the first byte of a surplus element).
  FaultOr<void> end_fixed_array(Container& array);
  // Blanks up to the end of the text; any other byte is "trailing characters".
  FaultOr<void> expect_end();

  // ---- Faults at the cursor.
  // Reads the next value only to describe it: "invalid type: {found}, expected {expected}".
  // A malformed value reports its own syntax fault instead.
  Fault invalid_type(std::string_view expected);
  // "duplicate field `{name}`" for the key that was just read.
  Fault duplicate_field(std::string_view name) const;
  // A fault about the value that was just read.
  Fault after(std::string message) const { return Fault::after(std::move(message), pos_); }

 private:
  struct Number;
  FaultOr<void> scan_literal(std::string_view word);
  FaultOr<Number> scan_number(bool evaluate);
  FaultOr<void> scan_string(std::string* out);
  FaultOr<std::uint16_t> scan_hex4();
  FaultOr<void> take_unit();
  void give_unit() { ++budget_; }
  FaultOr<Value> read_value_at(char first);
  FaultOr<void> skip_key_and_colon();

  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned budget_;
};

// Reads a whole document at a cursor: the value, then only blanks to the end of the text.
template <typename F>
auto read_whole(Cursor& c, F&& read) -> std::invoke_result_t<F, Cursor&> {
  auto value = read(c);
  if (!value) return value;
  if (auto end = c.expect_end(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Reads a whole text with `read` and renders a failure's position by `policy`.
template <typename F>
auto read_document(std::string_view text, F&& read, Policy policy = Policy::kNextByte)
    -> std::expected<typename std::invoke_result_t<F, Cursor&>::value_type, ReaderError> {
  Cursor c(text);
  auto value = read_whole(c, read);
  if (!value) return std::unexpected(value.error().render(text, policy));
  if constexpr (std::is_void_v<typename std::invoke_result_t<F, Cursor&>::value_type>) {
    return {};
  } else {
    return std::move(*value);
  }
}

// A whole text as a Value (the nesting budget applies).
FaultOr<Value> parse_value(std::string_view text);

template <typename F>
auto Cursor::read_optional(F&& read)
    -> FaultOr<std::optional<typename std::invoke_result_t<F, Cursor&>::value_type>> {
  using T = typename std::invoke_result_t<F, Cursor&>::value_type;
  if (peek() == 'n') {
    if (auto n = read_null(); !n) return std::unexpected(std::move(n.error()));
    return std::optional<T>();
  }
  auto value = read(*this);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <typename F>
auto Cursor::read_list(F&& read_element)
    -> FaultOr<std::vector<typename std::invoke_result_t<F, Cursor&>::value_type>> {
  using T = typename std::invoke_result_t<F, Cursor&>::value_type;
  auto next = peek();
  if (!next) return std::unexpected(Fault::byte(std::string(msg::kEofValue), text_.size()));
  if (*next != '[') return std::unexpected(invalid_type("a sequence"));
  auto array = begin_array();
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<T> out;
  for (;;) {
    auto more = next_element(*array);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto element = read_element(*this);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
}

}  // namespace veltro::json
