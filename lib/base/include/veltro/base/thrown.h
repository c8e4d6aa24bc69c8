// The text of a thrown value, for the places that catch everything so that nothing reaches
// std::terminate: a command's answer, a start-up failure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace veltro {

// The text of a thrown value that is no std::exception.
inline constexpr std::string_view kUnknownError = "unknown error";

// what() of a std::exception, kUnknownError for anything else. May throw std::bad_alloc while it
// copies the text.
inline std::string thrown_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kUnknownError);
  }
}

}  // namespace veltro
