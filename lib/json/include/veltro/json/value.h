// A parsed JSON value. Objects keep their members in document order, repeated keys included, so
// that each program can apply its own rule to them (see sorted_unique).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltro::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  // Numbers keep the kind that their text had: an integer that fits u64, a negative integer that
  // fits i64, or a double (any fraction or exponent, -0, and integers outside both ranges).
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kNegative,
    kDouble,
    kString,
    kArray,
    kObject
  };

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
  static Value unsigned_integer(std::uint64_t u) { return Value(Data(std::in_place_index<2>, u)); }
  static Value negative_integer(std::int64_t i) { return Value(Data(std::in_place_index<3>, i)); }
  static Value floating(double d) { return Value(Data(std::in_place_index<4>, d)); }
  static Value string(std::string s) { return Value(Data(std::in_place_index<5>, std::move(s))); }
  static Value array(Array a) { return Value(Data(std::in_place_index<6>, std::move(a))); }
  static Value object(Object o) { return Value(Data(std::in_place_index<7>, std::move(o))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  std::uint64_t as_unsigned() const { return std::get<2>(data_); }
  std::int64_t as_negative() const { return std::get<3>(data_); }
  double as_double() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  std::string& as_string() { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  Array& as_array() { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }
  Object& as_object() { return std::get<7>(data_); }

  // The first member with this key, or null when this is no object or has no such member.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            Array, Object>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

// The value with every object's members sorted by the bytes of their keys, keeping only the last
// of equal keys: the view of a program that holds each key once.
Value sorted_unique(Value value);

// How a value is described where another kind was expected: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

}  // namespace veltro::json
