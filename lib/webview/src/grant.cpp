/*
 * Decides whether a command key is granted to a window and web view in one execution context.
 * Labels are matched against glob patterns where "*" spans any run of characters and "?" exactly
 * one. It also formats the refusal and not-found texts.
 */
#include "veltro/webview/grant.h"

#include <fmt/format.h>

namespace veltro::webview {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: the last "*" seen and where in the label it stood.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

}  // namespace

bool admits(const ResolvedGrant& grant, std::string_view key, std::string_view window,
            std::string_view webview, ExecutionContext context) {
  for (const auto& [granted_key, grants] : grant) {
    if (granted_key != key) continue;
    for (const auto& g : grants) {
      if (g.context != context) continue;
      if (!any_matches(g.windows, window)) continue;
      // An empty webviews list admits any web view, while an empty windows list admits none.
      if (!g.webviews.empty() && !any_matches(g.webviews, webview)) continue;
      return true;
    }
  }
  return false;
}

std::string not_allowed_message(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

std::string not_found_message(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace veltro::webview
