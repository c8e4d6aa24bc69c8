/*
 * Builds compact JSON text into one string through a chained Writer. The single comma_ flag
 * records whether the next value needs a separating comma. begin_* and key clear it, and values
 * and end_* set it. Writer::value walks a Value tree recursively through these same calls, and
 * to_json wraps that for a single Value.
 */
#include "veltro/json/writer.h"

#include <cmath>

#include <fmt/format.h>

#include "veltro/json/fault.h"

namespace veltro::json {

// Unescaped bytes are copied in runs between escapes rather than one at a time. Bytes from 0x20
// up, including 0x7F and non-ASCII, pass through, except the quote and backslash.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// Every value and key goes through here, so a comma appears only between siblings.
void Writer::before_value() {
  if (comma_) out_.push_back(',');
  comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Cleared so the first member or element gets no leading comma.
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // Set so a sibling after the closed container gets its comma.
  comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  // Cleared so the value written right after the colon does not get a comma.
  comma_ = false;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", u);
  return *this;
}

Writer& Writer::signed_number(std::int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", i);
  return *this;
}

Writer& Writer::number(double d) {
  // NaN and infinities cannot be written as JSON numbers, so they become null.
  if (!std::isfinite(d)) return null();
  before_value();
  out_ += float_text(d);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  // The text is inserted as is, and only the comma handling is applied.
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return null();
    case Value::Kind::kBool:
      return boolean(v.as_bool());
    case Value::Kind::kUnsigned:
      return number(v.as_unsigned());
    case Value::Kind::kNegative:
      return number(v.as_negative());
    case Value::Kind::kDouble:
      return number(v.as_double());
    case Value::Kind::kString:
      return string(v.as_string());
    case Value::Kind::kArray:
      begin_array();
      for (const Value& element : v.as_array()) value(element);
      return end_array();
    case Value::Kind::kObject:
      begin_object();
      for (const auto& [k, member] : v.as_object()) {
        key(k);
        value(member);
      }
      return end_object();
  }
  return *this;
}

// The Writer's buffer is moved out with take once the whole value has been written.
std::string to_json(const Value& value) {
  Writer w;
  w.value(value);
  return w.take();
}

}  // namespace veltro::json
