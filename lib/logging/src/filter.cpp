/*
 * Turns filter text into a list of directives ordered so that the first match is the most
 * specific, and answers enabled() by walking that list. parse splits on commas, trims blanks and
 * reads each piece as a bare level, a bare target or target=level. It keeps the last directive per
 * target, sorts by target length, longest first, and appends the bare level as an empty target at
 * the end. choose_filter and settings_from_env feed environment values through parse.
 */
#include "veltro/logging/filter.h"

#include <algorithm>

#include "veltro/base/environment.h"

namespace veltro::logging {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// std::ranges::equal also requires equal lengths; only A to Z are folded, so other bytes compare
// exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  // kNames is in LevelFilter's order, so the index is the enumerator: "warn" is index 2,
  // LevelFilter::warn.
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (equals_ascii_nocase(text, kNames[i])) return static_cast<LevelFilter>(i);
  }
  // One digit only, mapped like the names ('3' is info); "6" or "05" fail.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(text[0] - '0');
  }
  return std::nullopt;
}

// Module paths: letters, digits, '_', '-' and the "::" separators. Anything else (a span filter
// "[...]", a field "{...}", a blank) is refused rather than silently matching nothing.
bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':';
  });
}

// "a" covers "a" and "a::b", but not "ab": a prefix match must end at a module boundary.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  auto rest = target.substr(directive_target.size());
  // Examples: "a" against "a::b" leaves "::b", a match; against "ab" it leaves "b", no match.
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::optional<LevelFilter> fallback;
  std::size_t start = 0;
  // The <= lets the last piece without a trailing comma be read; an empty text yields one empty
  // piece, which is skipped.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto directive = trim(text.substr(start, comma - start));
    // After the last piece comma equals text.size(), so start passes the end and the loop stops.
    start = comma + 1;
    if (directive.empty()) continue;  // "a=info,,warn" and a trailing comma are harmless
    // Only the first '=' splits, so "a=info=debug" gets level text "info=debug" and fails.
    auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Levels are tried before targets, so "info" or "3" alone is always a level.
      if (auto level = parse_level(directive)) {
        fallback = *level;  // the last bare level wins
        continue;
      }
      if (!valid_target(directive)) {
        return fail("invalid directive '{}': neither a level nor a target", directive);
      }
      filter.directives_.push_back({std::string(directive), LevelFilter::trace});
      continue;
    }
    // Both halves are trimmed, so " a = debug " is accepted.
    auto target = trim(directive.substr(0, equals));
    auto level_text = trim(directive.substr(equals + 1));
    if (!valid_target(target)) {
      return fail("invalid target '{}' in directive '{}'", target, directive);
    }
    auto level = parse_level(level_text);
    if (!level) return fail("invalid level '{}' in directive '{}'", level_text, directive);
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty() && !fallback) return fail("empty filter");

  // A later directive for the same target replaces an earlier one; then the longest target
  // first, so the first match is the most specific.
  std::vector<Directive> unique;
  // Walking backwards keeps the last directive per target: "a=info,a=error" keeps a=error.
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    if (std::ranges::none_of(unique, [&](const Directive& d) { return d.target == it->target; })) {
      unique.push_back(std::move(*it));
    }
  }
  // Ties in length cannot matter: two distinct targets of equal length never both cover one
  // target.
  std::ranges::stable_sort(unique, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // The empty target matches everything in enabled(), so it must stay last.
  if (fallback) unique.push_back({std::string(), *fallback});
  filter.directives_ = std::move(unique);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.target.empty() || covers(d.target, target)) {
      // Level starts at error=0 while LevelFilter starts at off=0, hence the +1. Example: info is
      // 2, and 3 <= info (3) passes; debug gives 4, which fails; off (0) blocks all.
      return static_cast<int>(level) + 1 <= static_cast<int>(d.level);
    }
  }
  // No matching target and no bare level: disabled.
  return false;
}

Filter choose_filter(const std::optional<std::string>& variable, std::string_view defaults) {
  if (variable) {
    // A faulty or empty variable falls back to the defaults without a report.
    if (auto filter = Filter::parse(*variable)) return std::move(*filter);
  }
  auto filter = Filter::parse(defaults);
  // If the defaults fail too, the filter has no directives and enables nothing.
  return filter ? std::move(*filter) : Filter{};
}

bool colour_from_no_color(const std::optional<std::string>& no_color) {
  // A set but empty NO_COLOR counts as unset.
  return !no_color || no_color->empty();
}

Settings settings_from_env(std::string_view default_directives) {
  return Settings{choose_filter(read_environment(kFilterVariable), default_directives),
                  colour_from_no_color(read_environment("NO_COLOR"))};
}

}  // namespace veltro::logging
