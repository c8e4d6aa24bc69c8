// Compact JSON output: no blanks, members in the order the caller writes them, texts with the
// short escapes and raw UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "veltro/json/value.h"

namespace veltro::json {

// Appends `text` as a JSON string: quotation mark and backslash escaped; \b \t \n \f \r for those
// controls; the other bytes below 0x20 as \u00 and two lower-case hex digits; every other byte,
// non-ASCII included, unchanged.
void append_quoted(std::string& out, std::string_view text);

// Builds one JSON text. Commas and colons are placed by the writer: call key() before each member
// value of an object.
//
//   Writer w;
//   w.begin_object().key("status").string("ok").key("applied").begin_object()
//    .key("system_tunnel").boolean(true).end_object().end_object();
//   w.text() == R"({"status":"ok","applied":{"system_tunnel":true}})"
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  // Any integer type (not bool) in decimal.
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Writer& number(I i) {
    if constexpr (std::is_signed_v<I>) {
      return signed_number(static_cast<std::int64_t>(i));
    } else {
      return unsigned_number(static_cast<std::uint64_t>(i));
    }
  }
  Writer& number(double d);  // shortest round-trip text; NaN and infinities as null
  Writer& value(const Value& v);
  // A value already written as JSON text, inserted unchanged.
  Writer& raw(std::string_view json);

  // An absent value as null, a present one through `write(*this, value)`.
  template <typename T, typename F>
  Writer& optional(const std::optional<T>& v, F&& write) {
    if (!v) return null();
    write(*this, *v);
    return *this;
  }
  Writer& optional_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

  const std::string& text() const& { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& signed_number(std::int64_t i);
  Writer& unsigned_number(std::uint64_t u);
  void before_value();
  std::string out_;
  bool comma_ = false;
};

// A Value as compact JSON (object members in the order the value holds them).
std::string to_json(const Value& value);

}  // namespace veltro::json
