// The page's event listeners, as the framework keeps them. Used on the window's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltro::webview {

// Event names: non-empty, only ASCII letters, digits and "-", "/", ":", "_" ("vpn://status").
bool valid_event_name(std::string_view name);

class EventRegistry {
 public:
  struct Listener {
    std::uint32_t id;  // what listen() answered; positive, never reused
    std::string event;
    std::uint64_t callback;  // the bridge's own handle for the page function
  };

  // Registers a listener and returns its id.
  std::uint32_t listen(std::string event, std::uint64_t callback);
  // Removes the listener `id` of `event`; an unknown id, or one of another event, changes
  // nothing and is no error.
  void unlisten(std::string_view event, std::uint32_t id);
  // The bridge callbacks listening to `event`, in registration order.
  std::vector<std::uint64_t> callbacks(std::string_view event) const;
  // Forgets everything (the page was reloaded: its callbacks are gone).
  void clear();
  std::size_t size() const { return listeners_.size(); }

 private:
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace veltro::webview
