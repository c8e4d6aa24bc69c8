// Which framework commands ("plugin:…") a window may call. The program owns the table; the
// framework only looks things up in it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltro::webview {

// Where the calling page came from: `local` is a page this program serves under its own scheme,
// `remote` anything else. Every call the framework accepts today is local (other origins are
// refused before admission), but a grant keeps the field so a table says what it means.
enum class ExecutionContext { local, remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  // Window-label patterns; "*" matches any run of characters and "?" one character, nothing else
  // is special. "main" matches only the label "main".
  std::vector<std::string> windows;
  // Web-view-label patterns; an empty list does not restrict.
  std::vector<std::string> webviews;
};

// A command key ("plugin:window|set_title") with every grant that names it, in table order. A
// key may appear with several grants (the event commands do); one matching grant admits.
using GrantEntry = std::pair<std::string, std::vector<CommandGrant>>;
using ResolvedGrant = std::vector<GrantEntry>;

// True when `pattern` matches the whole of `label`.
bool label_matches(std::string_view pattern, std::string_view label);

// The admission rule for a "plugin:" call: admitted when some grant of `key` has context
// `context` and a window pattern matching `window` (and, when it lists web-view patterns, one
// matching `webview`). Names and labels compare byte for byte.
bool admits(const ResolvedGrant& grant, std::string_view key, std::string_view window,
            std::string_view webview, ExecutionContext context);

// "Command {} not allowed by ACL"
std::string not_allowed_message(std::string_view key);
// "Command {} not found"
std::string not_found_message(std::string_view command);

}  // namespace veltro::webview
