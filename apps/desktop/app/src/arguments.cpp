/*
 * Words the dispatcher's argument errors (a missing key, raw bytes where a value was expected, an
 * invalid value with its reason) and reads the manifest, which must be a JSON string value.
 */
#include "veltro/desktop/arguments.h"

#include <fmt/format.h>

#include "veltro/json/from_value.h"

namespace veltro::desktop {

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string raw_body_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the call carried raw bytes",
                     command, key);
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::string> manifest_json_from_json(const json::Value& value) {
  return json::string_from(value);
}

}  // namespace veltro::desktop
