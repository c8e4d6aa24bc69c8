// Host command steps: one system command per host change, run directly (no shell), and the undo
// runner that tears features down and releases the tunnel adapter.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/helper/adapter.h"
#include "veltro/helper/protocol.h"

namespace veltro::helper {

// One host change as a system command.
struct Step {
  std::string program;  // bare name: "route", "netsh", "ipconfig" or "powershell"
  std::vector<std::string> args;
  std::string description;  // for the log only
  friend bool operator==(const Step&, const Step&) = default;
};

using Plan = std::vector<Step>;

// The program, each argument after a blank (in double quotes when it holds a blank and does not
// already begin with one), and "    # " with the description when there is one.
std::string display_line(const Step& step);

// Where the system tools live. Steps name tools by their bare names; they are started by absolute
// path only, never through a search path.
class HostTools {
 public:
  // The tools of the running system: on Windows %SystemRoot%\System32\route.exe, netsh.exe,
  // ipconfig.exe and WindowsPowerShell\v1.0\powershell.exe. Other systems have none.
  static Result<HostTools> system();
  // Every program as <directory>/<name> (with ".exe" on Windows): stand-in tools for tests.
  static HostTools in_directory(std::filesystem::path directory);

  // The absolute path of a program, or an error text when it is not one of the known tools.
  std::expected<std::filesystem::path, std::string> path_of(std::string_view program) const;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> fixed_;
  std::filesystem::path directory_;
};

// How a child process ended.
struct ExitStatus {
  enum class Kind { code, signal };
  Kind kind = Kind::code;
  std::uint32_t value = 0;
  bool success() const { return kind == Kind::code && value == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 1"; a code whose top bit is set as "exit code: 0xc0000005"; "signal: 9".
std::string exit_status_text(const ExitStatus& status);

// What a finished child left behind.
struct ChildResult {
  ExitStatus status;
  std::string standard_error;  // raw bytes
};

// Starts the program at `path` with `args` (argv[0] is the path itself), standard input from the
// null device and both output pipes drained together, and waits for it. The error is the
// system's text for a child that cannot be started.
std::expected<ChildResult, std::string> run_child(const std::filesystem::path& path,
                                                  const std::vector<std::string>& args);

using StepResult = std::expected<void, std::string>;

// Logs "apply: {display line}", runs the step and maps its outcome: "spawn {} failed: {}" when it
// cannot start, "{} exited {}: {}" with the trimmed standard error when its exit code is not 0.
StepResult run_step(const Step& step, const HostTools& tools);

// Runs the steps in order and stops at the first failure, whose text it returns.
StepResult run_plan(const Plan& plan, const HostTools& tools);

// Runs every step of an undo plan, turning each failure into a warning. Never fails.
void run_undo_plan(const Plan& plan, const HostTools& tools);

// Runs the teardown plan for `scope` (with the routes of each of `params`), then releases the
// adapter in the slot when the scope holds the system tunnel. Never fails.
void unwind_features(const HostTools& tools, AdapterSlot& slot, const PrivilegeScope& scope,
                     std::span<const TunnelParams* const> params = {});

}  // namespace veltro::helper
