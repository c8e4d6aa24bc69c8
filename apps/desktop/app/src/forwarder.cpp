#include "veltro/desktop/forwarder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace veltro::desktop {

asio::awaitable<void> status_forwarder(std::shared_ptr<EventSink> app, StatusReceiver receiver) {
  // The first emission's outcome does not matter.
  (void)app->emit(kStatusEvent, status_to_json(receiver.current()));
  // (GCC 12 miscompiles a co_await inside a loop or if condition: results are awaited into
  // variables first, here and elsewhere.)
  for (;;) {
    const bool changed = co_await receiver.changed();
    if (!changed) break;
    if (!app->emit(kStatusEvent, status_to_json(receiver.current()))) break;
  }
  // The reader and the application handle are released with the frame.
}

void start_status_forwarder(const AppState& state, std::shared_ptr<EventSink> app,
                            asio::any_io_executor executor) {
  asio::co_spawn(std::move(executor),
                 status_forwarder(std::move(app), state.status_tx->subscribe()), asio::detached);
}

}  // namespace veltro::desktop
