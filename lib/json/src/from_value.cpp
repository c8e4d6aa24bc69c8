/*
 * Converts parsed Values into typed C++ results, returning std::unexpected with a formatted Error
 * message instead of throwing. Scalar readers check the Value kind and range. variant_from maps a
 * string or a single-key map to an index into a name list. record_from walks an object or an array
 * and hands each matched member to a caller-supplied reader by field index.
 */
#include "veltro/json/from_value.h"

#include <limits>

namespace veltro::json {
namespace {

std::unexpected<Error> fail_with(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace

// The found part comes from describe, giving messages such as "invalid type: string \"x\",
// expected a boolean".
Error type_error(const Value& value, std::string_view expected) {
  return Error(msg::invalid_type(describe(value), expected));
}

Result<std::string> string_from(const Value& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return value.as_string();
}

Result<bool> bool_from(const Value& value) {
  if (!value.is_bool()) return std::unexpected(type_error(value, "a boolean"));
  return value.as_bool();
}

Result<std::uint64_t> unsigned_from(const Value& value, std::uint64_t max,
                                    std::string_view expected) {
  // Only kUnsigned can succeed. Negative integers give "invalid value" rather than "invalid type",
  // and any other kind, floating point included, gives a type error. For example, 300 read as u8
  // gives "invalid value: integer `300`, expected u8".
  switch (value.kind()) {
    case Value::Kind::kUnsigned:
      if (value.as_unsigned() <= max) return value.as_unsigned();
      return fail_with(msg::invalid_value(msg::describe_integer(value.as_unsigned()), expected));
    case Value::Kind::kNegative:
      return fail_with(msg::invalid_value(msg::describe_negative(value.as_negative()), expected));
    default:
      return std::unexpected(type_error(value, expected));
  }
}

Result<std::uint8_t> u8_from(const Value& value) {
  auto v = unsigned_from(value, 0xFF, "u8");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}
Result<std::uint16_t> u16_from(const Value& value) {
  auto v = unsigned_from(value, 0xFFFF, "u16");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}
Result<std::uint32_t> u32_from(const Value& value) {
  auto v = unsigned_from(value, 0xFFFF'FFFF, "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}
Result<std::uint64_t> u64_from(const Value& value) {
  // With max at the type's limit, any kUnsigned value fits, so only the kind checks can fail.
  return unsigned_from(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The result is the position of the matching name in names. An object form must have exactly one
// key whose value is null; empty or multi-key maps are rejected as "map".
Result<std::size_t> variant_from(const Value& value, Names names) {
  const auto find = [&](const std::string& text) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return fail_with(msg::unknown_variant(text, names));
  };
  if (value.is_string()) return find(value.as_string());
  if (value.is_object()) {
    const Object& members = value.as_object();
    if (members.size() != 1) return fail_with(msg::invalid_value("map", "map with a single key"));
    auto index = find(members.front().first);
    if (!index) return index;
    if (!members.front().second.is_null()) {
      return std::unexpected(type_error(members.front().second, "unit"));
    }
    return index;
  }
  return std::unexpected(type_error(value, "string or map"));
}

Result<void> record_from(const Value& value, const Record& record, ValueFieldReader read) {
  const std::size_t count = record.fields.size();
  if (value.is_object()) {
    std::vector<bool> seen(count, false);
    for (const auto& [key, member] : value.as_object()) {
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (record.fields[i].key == key) {
          index = i;
          break;
        }
      }
      // Keys that match no field are skipped silently.
      if (index == count) continue;
      // A repeated known key is rejected before read is called a second time. Fields are read in
      // document order, and the first read failure is returned as is.
      if (seen[index]) return fail_with(msg::duplicate_field(key));
      seen[index] = true;
      if (auto field = read(member, index); !field) return field;
    }
    // Required fields are checked only after every member has been read, so a read error wins over
    // a missing field.
    for (std::size_t i = 0; i < count; ++i) {
      if (record.fields[i].required && !seen[i]) {
        return fail_with(msg::missing_field(record.fields[i].key));
      }
    }
    return {};
  }
  if (value.is_array()) {
    const Array& elements = value.as_array();
    for (std::size_t i = 0; i < count; ++i) {
      if (i < elements.size()) {
        if (auto field = read(elements[i], i); !field) return field;
      } else if (record.fields[i].required) {
        return fail_with(msg::invalid_length(i, record.count_text));
      }
    }
    // Extra elements are reported only after all fields have been read. With 2 fields and 3
    // elements and no surplus text, the message is "invalid length 3, expected 2 elements in
    // sequence".
    if (elements.size() > count) {
      const std::string expected =
          record.surplus.empty() ? msg::elements_in_sequence(count) : std::string(record.surplus);
      return fail_with(msg::invalid_length(elements.size(), expected));
    }
    return {};
  }
  return std::unexpected(type_error(value, record.expected));
}

}  // namespace veltro::json
