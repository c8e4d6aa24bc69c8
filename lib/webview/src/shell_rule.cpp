#include "veltro/webview/shell_rule.h"

#include <algorithm>

namespace veltro::webview {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool shell_may_open(std::string_view address) {
  // A blank or control byte could split the address into something else in any handler that
  // parses it loosely; a well-formed address has none (they are percent-encoded).
  const bool clean = std::ranges::none_of(address, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (!clean) return false;
  for (std::string_view web : {"http://", "https://"}) {
    if (starts_with_folded(address, web)) {
      // A host must follow: "http://" alone or "http:///path" names nothing.
      const auto rest = address.substr(web.size());
      return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
    }
  }
  for (std::string_view other : {"mailto:", "tel:"}) {
    if (starts_with_folded(address, other)) return address.size() > other.size();
  }
  return false;
}

}  // namespace veltro::webview
