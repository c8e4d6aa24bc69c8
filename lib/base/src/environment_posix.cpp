/*
 * Reads an environment variable with getenv; an unset variable and a value that is not valid UTF-8
 * both yield no value.
 */
#include "veltro/base/environment.h"

#include <cstdlib>

#include "veltro/base/bytes.h"

namespace veltro {

std::optional<std::string> read_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace veltro
