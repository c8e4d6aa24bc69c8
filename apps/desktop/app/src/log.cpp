/*
 * One process-wide log printer, installed once and shared under a mutex; events logged before it
 * is installed are dropped.
 */
#include "veltro/desktop/log.h"

#include <memory>
#include <mutex>

namespace veltro::desktop {
namespace {

std::mutex g_log_mutex;
std::shared_ptr<logging::Printer> g_log;

// The pointer is copied under the lock, so the write runs outside the lock while this reference
// keeps the printer alive.
std::shared_ptr<logging::Printer> current_log() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

}  // namespace

bool install_logging(const logging::Settings& settings) {
  std::lock_guard lock(g_log_mutex);
  // A second install keeps the first printer and reports false.
  if (g_log != nullptr) return false;
  g_log = std::make_shared<logging::Printer>(settings.filter, settings.colour);
  return true;
}

void log_event(logging::Level level, std::string_view target, std::string_view message,
               const std::vector<logging::Field>& fields) {
  if (auto log = current_log(); log != nullptr) log->write(level, target, message, fields);
}

}  // namespace veltro::desktop
