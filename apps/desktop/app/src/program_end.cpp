#include "veltro/desktop/program_end.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "veltro/desktop/log.h"
#include "veltro/desktop/runtime.h"
#include "veltro/updater/lifetime.h"

namespace veltro::desktop {

int end_program(int code, std::chrono::milliseconds bound) {
  shutdown_process_runtime();
  if (updater::end_update_work(bound)) return code;
  try {
    log_event(logging::Level::warn, fmt::format("{}::entry", kLogTarget),
              fmt::format("update work still runs {} ms after it was asked to stop: ending "
                          "without the exit handlers",
                          bound.count()));
  } catch (...) {
    // Out of memory for the line: the end goes on without it.
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace veltro::desktop
