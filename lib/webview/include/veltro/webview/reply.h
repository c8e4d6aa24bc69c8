// The answer to one call from the page: exactly one per call, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltro::webview {

// Copies share one call. The first ok() or error() among all copies answers; later ones do
// nothing and return false. When the last copy goes away unanswered (a handler that forgot, a
// task dropped on shutdown) the call is rejected with "the command ended without an answer", so
// a page's promise never waits forever.
//
// Safe to use from any thread. The framework carries the answer to the window's thread itself.
class Reply {
 public:
  // Receives the one answer: `ok` and a JSON text (the resolved value, or the rejection value).
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Reply(Sink sink);

  // Resolves the page's call with `json`, a complete JSON text ("{...}", "\"text\"", "null").
  bool ok(std::string json) const;
  // Rejects the page's call with `json`, a complete JSON text; programs reject with a string.
  bool error(std::string json) const;
  // Rejects with `text` as a JSON string.
  bool error_text(std::string_view text) const;

  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view kUnansweredText = "the command ended without an answer";

}  // namespace veltro::webview
