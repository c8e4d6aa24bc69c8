// Typed reading of an already parsed Value. The rules and texts are the cursor's (cursor.h), but
// a parsed value has no position, so failures are plain Errors holding the message alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/json/cursor.h"
#include "veltro/json/value.h"

namespace veltro::json {

// "invalid type: {describe(value)}, expected {expected}"
Error type_error(const Value& value, std::string_view expected);

Result<std::string> string_from(const Value& value);  // "a string"
Result<bool> bool_from(const Value& value);           // "a boolean"
Result<std::uint8_t> u8_from(const Value& value);     // "u8"
Result<std::uint16_t> u16_from(const Value& value);   // "u16"
Result<std::uint32_t> u32_from(const Value& value);   // "u32"
Result<std::uint64_t> u64_from(const Value& value);   // "u64"
Result<std::uint64_t> unsigned_from(const Value& value, std::uint64_t max,
                                    std::string_view expected);

// null gives nothing; anything else is read by `read`.
template <typename F>
auto optional_from(const Value& value, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (value.is_null()) return std::optional<T>();
  auto inner = read(value);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::optional<T>(std::move(*inner));
}

// An array whose elements `read` reads in order ("a sequence").
template <typename F>
auto list_from(const Value& value, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!value.is_array()) return std::unexpected(type_error(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const Value& element : value.as_array()) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// An enumeration value by name: a string equal to one of `names`, or an object with exactly one
// member whose key is one of them and whose value is null. Gives the position of the name.
// Other objects: "invalid value: map, expected map with a single key"; a non-null member value:
// "invalid type: {}, expected unit"; other kinds: "invalid type: {}, expected string or map".
Result<std::size_t> variant_from(const Value& value, Names names);
template <typename E>
Result<E> enum_from(const Value& value, Names names) {
  auto index = variant_from(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// A borrowed callable `Result<void>(const Value&, std::size_t field)`.
class ValueFieldReader {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ValueFieldReader>)
      ValueFieldReader(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, const Value& v, std::size_t i) -> Result<void> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(v, i);
        }) {}
  Result<void> operator()(const Value& v, std::size_t field) const {
    return call_(object_, v, field);
  }

 private:
  void* object_;
  Result<void> (*call_)(void*, const Value&, std::size_t);
};

// A record from an object (members in the order the value holds them; a record key met twice:
// "duplicate field", before its second value is read; other keys ignored; then the first absent
// required key in declaration order: "missing field") or from an array (fields in declaration
// order; the first required field it lacks: "invalid length {position}, expected {count_text}";
// once every field is read, surplus elements: "invalid length {size}, expected {surplus}").
// Any other kind: "invalid type: {}, expected {record.expected}".
Result<void> record_from(const Value& value, const Record& record, ValueFieldReader read);

}  // namespace veltro::json
