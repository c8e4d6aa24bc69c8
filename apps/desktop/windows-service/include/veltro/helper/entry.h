// What the helper's entry prints for a failed run.
#pragma once

#include <string>

#include "veltro/base/result.h"

namespace veltro::helper {

// "Error: " and the outermost message; then, when there are causes, a blank line, "Caused by:"
// and one line per cause indented by four spaces, numbered "0: ", "1: ", ... when there are two
// or more.
std::string render_failure(const Error& error);

}  // namespace veltro::helper
