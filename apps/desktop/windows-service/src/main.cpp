// veltro_helper_svc: the helper's process entry. One subcommand selects the mode; every mode
// returns a result, and a failure becomes "Error: " and its causes on standard error, exit code 1.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#endif

#include <fmt/format.h>

#include "veltro/helper/entry.h"
#include "veltro/helper/log.h"
#include "veltro/helper/pipe.h"
#include "veltro/helper/service.h"

namespace veltro::helper {
namespace {

constexpr std::string_view kHelperFlavor =
    "privileged (real host changes behind the authorization gate)";
constexpr std::string_view kDefaultDirectives = "veltro_helper_svc=info,veltro_win_service=info";

std::vector<std::string> process_arguments([[maybe_unused]] int argc,
                                           [[maybe_unused]] char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // The wide command line: the narrow argv is in the ANSI code page and loses characters.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i) {
    std::wstring_view w(wide[i]);
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), text.data(), n, nullptr,
                        nullptr);
    args.push_back(std::move(text));
  }
  if (wide) LocalFree(wide);
#else
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

Result<void> run_console() {
  // The line names what this build serves, taken from the very transport the server then runs
  // with: on Linux the socket path that VELTRO_HELPER_SOCKET may change, not the Windows pipe.
  auto transport = platform_transport();
  if (log::enabled(log::Level::info, log::kTargetEntry)) {
    log::emit(log::Level::info, log::kTargetEntry, "console mode",
              {{"flavor", std::string(kHelperFlavor)}, {"pipe", transport->name()}});
  }
  return run_pipe_server(make_stop_flag(), std::move(transport));
}

Result<void> helper_main(int argc, char** argv) {
  log::install_printer(logging::settings_from_env(kDefaultDirectives));
  const auto args = process_arguments(argc, argv);
  const std::string command = args.size() > 1 ? args[1] : "run-service";
  if (command == "run-service") return run_service_dispatcher();
  if (command == "console") return run_console();
  if (command == "install") return install_service();
  if (command == "uninstall") return uninstall_service();
  if (command == "version" || command == "--version" || command == "-V") {
    std::string line =
        fmt::format("veltro-helper-svc {} \u2014 {}\n", kHelperVersion, kHelperFlavor);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  return fail("unknown subcommand '{}' (expected: run-service|console|install|uninstall|version)",
              command);
}

}  // namespace
}  // namespace veltro::helper

int main(int argc, char** argv) {
#ifdef _WIN32
  // Every line the helper writes ends in a line feed alone; the C runtime's text mode would turn
  // each into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  // A client that leaves while its reply is written must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  // The helper waits for each child it starts (the socket's bind, the host's commands) to learn
  // how it ended. A parent that ignores SIGCHLD passes that on, and the system would then collect
  // the children itself: every wait would fail, a bind that worked included.
  std::signal(SIGCHLD, SIG_DFL);
#endif
  auto result = veltro::helper::helper_main(argc, argv);
  if (result) return 0;
  auto text = veltro::helper::render_failure(result.error());
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}
