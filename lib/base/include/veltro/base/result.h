// Errors as values: a message plus the contexts that each layer added on the way out.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace veltro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The innermost text, as the failing operation wrote it.
  const std::string& message() const { return message_; }

  // Contexts, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

  // Adds an outer layer: "while reading the manifest", say.
  Error& context(std::string outer) & {
    contexts_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    contexts_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The whole chain, outermost first: "outer: inner: message".
  std::string chain() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
      out += *it;
      out += ": ";
    }
    out += message_;
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> contexts_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("bad {}", x);` in functions returning Result<T>.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Adds a context to the error of a failed result and passes a success through.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace veltro

template <>
struct fmt::formatter<veltro::Error> : fmt::formatter<std::string> {
  auto format(const veltro::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.chain(), ctx);
  }
};
