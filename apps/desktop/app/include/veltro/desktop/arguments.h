// How an argument is taken from a page call's arguments object, with the texts of its failures.
// JSON only, apart from the commands that work on the application state, so that a reader of page
// calls without the program's runtime (the page call's fuzz target) uses this very code.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "veltro/base/bytes.h"
#include "veltro/base/result.h"
#include "veltro/json/value.h"

namespace veltro::desktop {

// The body of a call as the framework hands it over: parsed JSON (normally the arguments object)
// or raw bytes.
using CallBody = std::variant<json::Value, Bytes>;

// "command {} missing required key {}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {} expected a value for key {} but the call carried raw bytes"
std::string raw_body_message(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason);

// Looks `key` up in the call's arguments object and hands its value to `read` (one of the record
// readers). Every failure is the argument error text; nothing else happens on failure.
template <typename Reader>
auto take_argument(const CallBody& body, std::string_view command, std::string_view key,
                   Reader&& read) -> std::invoke_result_t<Reader, const json::Value&> {
  const auto* args = std::get_if<json::Value>(&body);
  if (args == nullptr) {
    return fail("{}", invalid_args_message(key, command, raw_body_message(command, key)));
  }
  // A key that the call's text repeats counts with its last value.
  const json::Value* value = nullptr;
  if (args->is_object()) {
    for (const auto& [name, member] : args->as_object()) {
      if (name == key) value = &member;
    }
  }
  if (value == nullptr) {
    return fail("{}", invalid_args_message(key, command, missing_key_message(command, key)));
  }
  auto read_value = std::forward<Reader>(read)(*value);
  if (!read_value) {
    return fail("{}", invalid_args_message(key, command, read_value.error().message()));
  }
  return read_value;
}

// "manifestJson": a JSON string, its text unchanged.
Result<std::string> manifest_json_from_json(const json::Value& value);

}  // namespace veltro::desktop
