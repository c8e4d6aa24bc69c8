#include "veltro/desktop/entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "thread_limit.h"
#include "veltro/desktop/runtime.h"
#include "veltro/test_support/allocations.h"

namespace veltro::desktop {
namespace {

using logging::Level;

TEST(DesktopLogSettings, VariableReplacesTheDefaultsNeverCombined) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    // Which of these pass: (info, own), (debug, own), (info, other), (warn, other)
    bool info_own, debug_own, info_other, warn_other;
  };
  const Case cases[] = {
      {"unset: the defaults", std::nullopt, true, false, false, true},
      {"does not parse: the defaults", "veltro_desktop_lib=loud", true, false, false, true},
      {"empty: the defaults", "", true, false, false, true},
      {"warn: for our own targets too", "warn", false, false, false, true},
      {"own target at debug, nothing else", "veltro_desktop_lib=debug", true, true, false, false},
      {"trace everywhere", "trace", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = desktop_log_settings(c.variable, std::nullopt);
    EXPECT_EQ(s.filter.enabled(Level::info, "veltro_desktop_lib::entry"), c.info_own);
    EXPECT_EQ(s.filter.enabled(Level::debug, "veltro_desktop_lib::entry"), c.debug_own);
    EXPECT_EQ(s.filter.enabled(Level::info, "veltro_webview"), c.info_other);
    EXPECT_EQ(s.filter.enabled(Level::warn, "veltro_webview"), c.warn_other);
  }
}

TEST(DesktopLogSettings, NoColorOnlyWhenNonEmpty) {
  EXPECT_TRUE(desktop_log_settings(std::nullopt, std::nullopt).colour);
  EXPECT_TRUE(desktop_log_settings(std::nullopt, std::string()).colour);
  EXPECT_FALSE(desktop_log_settings(std::nullopt, std::string("1")).colour);
}

TEST(StartupThread, RunsOnItsOwnThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  std::string thread_name = "veltro-config";
  const pthread_t caller = pthread_self();
  auto ran = run_on_startup_thread([&] {
    other_thread = pthread_equal(caller, pthread_self()) == 0;
#if defined(__linux__)
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
#else
    stack = kStartupStackSize;
#endif
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kStartupStackSize);
  EXPECT_EQ(thread_name, "veltro-config");
}

// Automation (and with it WebKit's remote inspector) only for the exact flag: any other
// command line runs the window undriven.
// The page reaches the updater plugin's check and download_and_install: without the program's own
// commands the framework's built-in ones would judge "newer" from the unsigned release text.
TEST(ProgramPlugins, ShellDialogThenAnUpdaterRunningTheProgramsCommands) {
  const auto plugins = program_plugins();
  ASSERT_EQ(plugins.size(), 3u);
  EXPECT_EQ(plugins[0].kind, webview::Plugin::Kind::shell);
  EXPECT_EQ(plugins[1].kind, webview::Plugin::Kind::dialog);
  EXPECT_EQ(plugins[2].kind, webview::Plugin::Kind::updater);
  EXPECT_TRUE(static_cast<bool>(plugins[2].updater_commands));
}

TEST(RunOptions, AutomationOnlyForTheExactFlag) {
  struct Case {
    std::vector<const char*> argv;
    bool automation;
  };
  const Case cases[] = {
      {{"veltro_desktop"}, false},
      {{"veltro_desktop", "--automation"}, true},
      {{"veltro_desktop", "--verbose", "--automation"}, true},
      {{"--automation"}, false},  // the program's own name
      {{"veltro_desktop", "--automation=1"}, false},
      {{"veltro_desktop", "--Automation"}, false},
      {{"veltro_desktop", "automation"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(run_options(static_cast<int>(c.argv.size()), c.argv.data()).automation, c.automation);
  }
}

// Without a display the window cannot open. The failure is printed and the program exits with
// 101; ending starts no runtime (whose threads a starved system would refuse, aborting the
// program before the text was printed).
TEST(Run, WithoutADisplayExitsWith101AndItsTextAndStartsNoRuntime) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ::testing::internal::CaptureStderr();
  const int code = run(RunOptions{});
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kExitStartupFailure);
  EXPECT_EQ(text, "error while running Veltro desktop application: cannot open a display\n");
  EXPECT_FALSE(process_runtime_started());
}

#if !defined(_WIN32)
// A system out of threads refuses the start-up thread: the user sees the program's one kind of
// start-up failure, prefix and exit code, not the bare system text.
TEST(Run, StartupThreadRefusedExitsWith101UnderThePrefix) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer needs threads of its own in the child";
#endif
  int text_pipe[2];
  ASSERT_EQ(pipe(text_pipe), 0);
  const int code = testing::in_child_with_thread_limit(0, [&] {
    close(text_pipe[0]);
    ::testing::internal::CaptureStderr();
    const int exit_code = run(RunOptions{});
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (write(text_pipe[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return testing::kThreadLimitUnavailable;
    }
    return exit_code;
  });
  close(text_pipe[1]);
  std::string text;
  char piece[256];
  for (ssize_t n; (n = read(text_pipe[0], piece, sizeof piece)) > 0;) text.append(piece, n);
  close(text_pipe[0]);
  if (code == testing::kThreadLimitUnavailable) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(code, kExitStartupFailure);
  EXPECT_TRUE(
      text.starts_with(std::string(kRunFailedPrefix) + "unable to create thread with 8MiB stack: "))
      << text;
}
#endif

#if !defined(_WIN32)
// The threads that the libraries start as they load, before any test has run (WebKit's memory
// scavenger, say).
const rlim_t kThreadsBeforeAnyTest = testing::own_thread_count();

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Start-up's first steps (the logging and its "starting" line) fail at each of their allocations
// in turn, in a child of its own: every failure is a start-up failure, exit code 101 under the
// prefix, never std::terminate. The sweep ends with the first run whose "starting" line was
// written before its failure.
TEST(Run, AFailureInTheFirstStepsExitsWith101UnderThePrefix) {
  // The child is forked: a lock that another test's thread held at that moment stays taken in it.
  // The libraries' own threads are idle then, and the child never reaches their code.
  if (testing::own_thread_count() != kThreadsBeforeAnyTest) {
    GTEST_SKIP() << "other tests' threads are running: run this test alone (ctest does)";
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("veltro-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "stdout";
  const auto err = dir / "stderr";
  bool started = false;
  for (std::uint64_t n = 0; !started; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    ASSERT_LT(n, 10000u) << "the \"starting\" line never came";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's own output, and no window: without a display run() ends at the window.
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("VELTRO_LOG");
      setenv("NO_COLOR", "1", 1);
      veltro::testing::fail_allocation_after(n);
      // As in the program, where run() is called from main: what escapes it ends in terminate.
      const int code = []() noexcept { return run(RunOptions{}); }();
      std::fflush(nullptr);
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kExitStartupFailure);
    started =
        file_text(out).find("veltro_desktop_lib::entry: starting version=") != std::string::npos;
    if (!started) {
      EXPECT_EQ(file_text(err), std::string(kRunFailedPrefix) + "std::bad_alloc\n");
    }
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace veltro::desktop
