/*
 * Runs plan steps as host programs and reports how each one ended. HostTools resolves a step's
 * program name, trying its fixed table first and then a plain name in its folder. run_child starts
 * the program, and the step is judged by its exit status; a failure's text names the program, the
 * status and the child's trimmed standard error. run_plan stops at the first failing step and
 * returns its error. run_undo_plan runs every step and only logs failures as warnings, so
 * unwind_features runs its whole teardown plan before it releases the adapter slot.
 */
#include "veltro/helper/winnet.h"

#include <fmt/format.h>

#include "veltro/base/bytes.h"
#include "veltro/helper/log.h"
#include "veltro/helper/plan.h"

namespace veltro::helper {

std::string display_line(const Step& step) {
  std::string line = step.program;
  for (const auto& arg : step.args) {
    line += ' ';
    // An argument with a space is wrapped in quotes unless it already starts with one; an empty
    // argument has no space, so front() is never reached for it.
    if (arg.find(' ') != std::string::npos && arg.front() != '"') {
      line += '"';
      line += arg;
      line += '"';
    } else {
      line += arg;
    }
  }
  if (!step.description.empty()) {
    line += "    # ";
    line += step.description;
  }
  return line;
}

HostTools HostTools::in_directory(std::filesystem::path directory) {
  HostTools tools;
  tools.directory_ = std::move(directory);
  return tools;
}

std::expected<std::filesystem::path, std::string> HostTools::path_of(
    std::string_view program) const {
  // A name in the fixed table wins over the folder; otherwise only a plain name (no '/', '\\' or
  // ':', not "." or "..") is looked up in the folder, so "route" becomes <folder>/route, with
  // ".exe" added on Windows, while "..\\route" is refused.
  if (auto it = fixed_.find(program); it != fixed_.end()) return it->second;
  const bool plain_name = !program.empty() && program != "." && program != ".." &&
                          program.find_first_of("/\\:") == std::string_view::npos;
  if (!directory_.empty() && plain_name) {
    auto path = directory_ / std::string(program);
#ifdef _WIN32
    path += ".exe";
#endif
    return path;
  }
  return std::unexpected(fmt::format("{} is not a known system tool", program));
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::signal) return fmt::format("signal: {}", status.value);
  // A status with its top bit set is shown in hex, 0x80000001 as "exit code: 0x80000001"; any
  // other is shown in decimal, 1 as "exit code: 1".
  if (status.value & 0x80000000u) return fmt::format("exit code: 0x{:08x}", status.value);
  return fmt::format("exit code: {}", status.value);
}

StepResult run_step(const Step& step, const HostTools& tools) {
  if (log::enabled(log::Level::info, log::kTargetWinnet)) {
    log::emit(log::Level::info, log::kTargetWinnet, fmt::format("apply: {}", display_line(step)));
  }
  auto path = tools.path_of(step.program);
  if (!path) return std::unexpected(fmt::format("spawn {} failed: {}", step.program, path.error()));
  // Starting a child can also throw (no thread for its output reader, no memory): that is a step
  // that cannot start, not an escape past the caller's undo.
  std::expected<ChildResult, std::string> child;
  try {
    child = run_child(*path, step.args);
  } catch (const std::exception& e) {
    child = std::unexpected(std::string(e.what()));
  }
  if (!child) {
    return std::unexpected(fmt::format("spawn {} failed: {}", step.program, child.error()));
  }
  if (child->status.success()) return {};
  auto standard_error = utf8_lossy(child->standard_error);
  return std::unexpected(fmt::format("{} exited {}: {}", step.program,
                                     exit_status_text(child->status),
                                     trim_unicode_whitespace(standard_error)));
}

StepResult run_plan(const Plan& plan, const HostTools& tools) {
  for (const auto& step : plan) {
    if (auto result = run_step(step, tools); !result) return result;
  }
  return {};
}

void run_undo_plan(const Plan& plan, const HostTools& tools) {
  for (const auto& step : plan) {
    if (auto result = run_step(step, tools); !result) {
      log::emit(log::Level::warn, log::kTargetWinnet,
                fmt::format("unwind step non-fatal error: {}", result.error()));
    }
  }
}

void unwind_features(const HostTools& tools, AdapterSlot& slot, const PrivilegeScope& scope,
                     std::span<const TunnelParams* const> params) {
  run_undo_plan(teardown_plan(scope, params), tools);
  if (scope.system_tunnel) {
    slot.reset();
    log::emit(log::Level::info, log::kTargetWinnet, "WinTUN adapter released");
  }
}

Result<AdapterHandle> create_adapter(AdapterFactory& factory, std::string_view name,
                                     std::uint32_t address, std::uint8_t prefix_len,
                                     std::uint16_t mtu) {
  // Checked before the factory is asked, so a prefix above 32 creates no adapter at all.
  if (prefix_len > 32) return fail("invalid IP prefix length");
  return factory.create(AdapterSettings{std::string(name), address, prefix_len, mtu});
}

}  // namespace veltro::helper
