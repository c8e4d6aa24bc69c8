/*
 * Holds Value lookup, equality, normalisation and the short descriptions used in error messages.
 * Objects are ordered member lists that may repeat keys, so find and sorted_unique resolve repeats
 * differently.
 */
#include "veltro/json/value.h"

#include <algorithm>

#include "veltro/json/fault.h"

namespace veltro::json {

// Linear scan that returns the first member with this key, or null if there is none or the value
// is not an object.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Compares the stored data directly, so member order and repeated keys affect the result.
  return a.data_ == b.data_;
}

// Recursively sorts object members by key and keeps only the last of any repeated key, which is
// the opposite of find, where the first wins.
Value sorted_unique(Value value) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) element = sorted_unique(std::move(element));
  } else if (value.is_object()) {
    Object& members = value.as_object();
    // Stable: equal keys keep their document order, so the last one is the one that stays.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& x, const Member& y) { return x.first < y.first; });
    Object unique;
    unique.reserve(members.size());
    for (auto& member : members) {
      if (!unique.empty() && unique.back().first == member.first) {
        unique.back().second = std::move(member.second);
      } else {
        unique.push_back(std::move(member));
      }
    }
    // Children are normalised only after duplicates are dropped, so discarded values are never
    // processed.
    for (auto& member : unique) member.second = sorted_unique(std::move(member.second));
    members = std::move(unique);
  }
  return value;
}

// Gives the "found" text for messages: scalars include their value, while arrays and objects are
// just "sequence" and "map".
std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return msg::describe_bool(value.as_bool());
    case Value::Kind::kUnsigned:
      return msg::describe_integer(value.as_unsigned());
    case Value::Kind::kNegative:
      return msg::describe_negative(value.as_negative());
    case Value::Kind::kDouble:
      return msg::describe_float(value.as_double());
    case Value::Kind::kString:
      return msg::describe_string(value.as_string());
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "null";
}

}  // namespace veltro::json
