// The process environment as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltro {

// The value of an environment variable as UTF-8: nothing when it is unset or not well-formed
// Unicode; a variable that is set but empty gives an empty text. On Windows the wide environment
// is read, since the narrow one is in the ANSI code page and loses characters.
std::optional<std::string> read_environment(std::string_view name);

}  // namespace veltro
