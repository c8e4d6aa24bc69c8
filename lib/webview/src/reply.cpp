#include "veltro/webview/reply.h"

#include <atomic>
#include <utility>

#include "veltro/json/writer.h"

namespace veltro::webview {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // The last copy of the reply is gone: a call nobody answered must still end on the page.
  ~State() {
    if (!answered.exchange(true)) deliver(false, quoted(kUnansweredText));
  }

  static std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
  }

  void deliver(bool ok, std::string json) {
    // A sink that throws must not take the process down from a destructor.
    try {
      if (sink) sink(ok, std::move(json));
    } catch (...) {
    }
  }

  bool answer(bool ok, std::string json) {
    if (answered.exchange(true)) return false;
    deliver(ok, std::move(json));
    return true;
  }

  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::ok(std::string json) const {
  return state_->answer(true, std::move(json));
}

bool Reply::error(std::string json) const {
  return state_->answer(false, std::move(json));
}

bool Reply::error_text(std::string_view text) const {
  return state_->answer(false, State::quoted(text));
}

bool Reply::answered() const {
  return state_->answered.load();
}

}  // namespace veltro::webview
