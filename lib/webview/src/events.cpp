/*
 * Validates event names and keeps the page's listeners as id, event and callback number; the event
 * plugin adds and removes them, and delivery reads the callbacks of one event.
 */
#include "veltro/webview/events.h"

#include <algorithm>

namespace veltro::webview {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::uint32_t EventRegistry::listen(std::string event, std::uint64_t callback) {
  const std::uint32_t id = next_id_++;
  listeners_.push_back({id, std::move(event), callback});
  return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint32_t id) {
  // Both the id and the event must match, so an id sent with another event's name removes nothing;
  // an unknown id is ignored.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

std::vector<std::uint64_t> EventRegistry::callbacks(std::string_view event) const {
  std::vector<std::uint64_t> out;
  for (const auto& l : listeners_) {
    if (l.event == event) out.push_back(l.callback);
  }
  return out;
}

void EventRegistry::clear() {
  listeners_.clear();
}

}  // namespace veltro::webview
