/*
 * Tests the helper's network-step layer: how a Step is shown as a log line, how exit statuses
 * read, how HostTools turns a program name into a path, and how run_step and unwind_features
 * behave against a real child process. The ChildTools fixture gives each test a fresh temporary
 * directory. It installs the step child there under whatever names the test needs, with an
 * optional behaviour file beside it, and passes run_step a HostTools rooted in that directory.
 * LogCapture records the log lines a call produces, so tests can compare the exact sequence.
 */
#include "veltro/helper/winnet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>

#include "fake_adapter.h"
#include "log_capture.h"

namespace veltro::helper {
namespace {

namespace fs = std::filesystem;

TEST(DisplayLine, QuotingAndDescription) {
  struct Row {
    Step step;
    std::string expected;
  };
  // Each row shows a display-line rule. An argument holding a space is wrapped in double quotes,
  // while one already quoted or holding only a tab is left alone. An empty argument leaves two
  // adjacent spaces, and a description follows after four spaces and "# ".
  const Row rows[] = {
      {{"route", {"add", "1.2.3.4"}, "pin"}, "route add 1.2.3.4    # pin"},
      {{"powershell", {"-Command", "a b"}, ""}, "powershell -Command \"a b\""},
      {{"p", {"\"a b\""}, ""}, "p \"a b\""},
      {{"p", {"a\tb"}, ""}, "p a\tb"},
      {{"p", {"", "x"}, ""}, "p  x"},
      {{"p", {"it's 'quoted' here"}, "d"}, "p \"it's 'quoted' here\"    # d"},
      {{"ipconfig", {}, ""}, "ipconfig"},
  };
  for (const auto& row : rows) EXPECT_EQ(display_line(row.step), row.expected);
}

TEST(ExitStatusText, DecimalOrEightHexDigits) {
  struct Row {
    ExitStatus status;
    const char* expected;
  };
  // Codes up to 0x7fffffff print in decimal. Codes with the top bit set, such as 0xC0000005, print
  // as 0x and eight lowercase hex digits.
  const Row rows[] = {
      {{ExitStatus::Kind::code, 1}, "exit code: 1"},
      {{ExitStatus::Kind::code, 0x7fffffff}, "exit code: 2147483647"},
      {{ExitStatus::Kind::code, 0xC0000005}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::code, 0x80000000}, "exit code: 0x80000000"},
      {{ExitStatus::Kind::signal, 9}, "signal: 9"},
  };
  for (const auto& row : rows) EXPECT_EQ(exit_status_text(row.status), row.expected);
}

TEST(HostTools, OnlyPlainNamesInsideTheToolDirectory) {
  auto tools = HostTools::in_directory("/opt/tools");
  EXPECT_TRUE(tools.path_of("route").has_value());
  // Only a bare name resolves. Empty names, parent references, separators of either kind, absolute
  // paths and drive-style colons are all refused.
  for (const char* bad : {"", "..", "../route", "/bin/sh", "a\\b", "c:x"}) {
    EXPECT_FALSE(tools.path_of(bad).has_value()) << bad;
  }
}

TEST(HostTools, SystemToolsOnlyByAbsolutePath) {
  auto tools = HostTools::system();
#ifdef _WIN32
  ASSERT_TRUE(tools.has_value()) << tools.error().chain();
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const char* name : {"route", "netsh", "ipconfig"}) {
    auto path = tools->path_of(name);
    ASSERT_TRUE(path.has_value()) << name;
    EXPECT_TRUE(path->is_absolute()) << path->string();
    EXPECT_EQ(path->filename().string(), std::string(name) + ".exe");
    // The directory name is lowercased before comparing, so the check does not depend on its
    // casing.
    EXPECT_EQ(lower(path->parent_path().filename().string()), "system32");
  }
  auto powershell = tools->path_of("powershell");
  ASSERT_TRUE(powershell.has_value());
  EXPECT_EQ(powershell->parent_path().parent_path().filename().string(), "WindowsPowerShell");
  EXPECT_EQ(powershell->filename().string(), "powershell.exe");
  // cmd is not among the system tools, so it must not resolve even though it exists on the system.
  EXPECT_FALSE(tools->path_of("cmd").has_value());
#else
  // Off Windows there are no system tools, and system() returns an error.
  EXPECT_FALSE(tools.has_value());
#endif
}

// A directory of the test's own holding the step child under the names a test needs.
class ChildTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random suffix keeps concurrent test runs from sharing a directory.
    dir_ = fs::temp_directory_path() / ("veltro-winnet-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Installs the child as `name`; with `behaviour` ("exit code\nstdout\nstderr...") unless the
  // name has a built-in one.
  void install(const std::string& name, const std::string& behaviour = {}) {
#ifdef _WIN32
    // On Windows the child needs an .exe name, so it is copied; elsewhere a symlink under the bare
    // name is enough.
    fs::copy_file(VELTRO_STEPCHILD_PATH, dir_ / (name + ".exe"));
#else
    fs::create_symlink(VELTRO_STEPCHILD_PATH, dir_ / name);
#endif
    // An empty behaviour writes no .txt file, leaving the child to its built-in behaviour for that
    // name.
    if (!behaviour.empty()) std::ofstream(dir_ / (name + ".txt"), std::ios::binary) << behaviour;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  HostTools tools() const {
    return HostTools::in_directory(dir_);
  }

  fs::path dir_;
};

TEST_F(ChildTools, OutcomesOfAStep) {
  struct Row {
    const char* program;
    std::string behaviour;
    std::string expected;  // empty: success
  };
  // Failures read "<program> exited <status text>: <stderr>". Stderr is trimmed at both ends, so "
  // bad thing\n\n" becomes "bad thing". An invalid byte such as 0xFF becomes U+FFFD (EF BF BD),
  // and empty stderr leaves a trailing ": ".
  std::vector<Row> rows = {
      {"ok", "", ""},
      {"chatty", "0\nlots of output on standard output\n", ""},
      {"silent1", "1\n\n", "silent1 exited exit code: 1: "},
      {"noisy", "3\nout text\n  bad thing\n\n", "noisy exited exit code: 3: bad thing"},
      {"badutf8", "2\n\nx\xFFy", "badutf8 exited exit code: 2: x\xEF\xBF\xBDy"},
  };
#ifdef _WIN32
  rows.push_back({"crash", "0xC0000005\n\n", "crash exited exit code: 0xc0000005: "});
#endif
  for (const auto& row : rows) {
    install(row.program, row.behaviour);
    auto result = run_step(Step{row.program, {}, ""}, tools());
    if (row.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << row.program << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << row.program;
      EXPECT_EQ(result.error(), row.expected);
    }
  }
}

TEST_F(ChildTools, MissingProgramIsASpawnFailure) {
  auto result = run_step(Step{"route", {"print"}, ""}, tools());
  ASSERT_FALSE(result.has_value());
  // Nothing is installed, so the error names a spawn failure and never says "exited". That keeps a
  // launch failure distinct from a nonzero exit.
  EXPECT_TRUE(result.error().starts_with("spawn route failed: ")) << result.error();
  EXPECT_EQ(result.error().find("exited"), std::string::npos);
}

TEST_F(ChildTools, ArgumentsArriveUnchangedWithoutAShell) {
  install("echoargs");
  // The arguments carry shell syntax, quotes and trailing backslashes. The child writes each one
  // back as "[arg]" on its own line, and the absent pwned file shows no shell ran $(touch pwned).
  const std::vector<std::string> args = {
      "plain",      "a b",   "it's",           "$(touch pwned)", "x;y & z | w",
      "",           "\"q\"", "say \"hi\" now", "tab\there",      "back\\slash\\",
      "ends in \\", "\\\"",  "%PATH%",         "'single quoted'"};
  ASSERT_TRUE(run_step(Step{"echoargs", args, ""}, tools()).has_value());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(read("args"), expected);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ChildTools, StandardInputIsTheNullDevice) {
  install("readstdin");
  ASSERT_TRUE(run_step(Step{"readstdin", {}, ""}, tools()).has_value());
  // readstdin records in the stdin file what it got from its standard input.
  EXPECT_EQ(read("stdin"), "0");
}

TEST_F(ChildTools, BothPipesAreDrainedTogether) {
  // Far more than a pipe holds on each stream, interleaved: a reader that drained one pipe at a
  // time would leave the child blocked forever.
  install("flood");
  auto result = run_step(Step{"flood", {}, ""}, tools());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("flood exited exit code: 5: xxxx"));
  EXPECT_TRUE(result.error().ends_with("tail"));
  // The length is the prefix plus 1048576 bytes plus the four of "tail", so the whole of stderr is
  // kept with nothing cut.
  EXPECT_EQ(result.error().size(), std::string("flood exited exit code: 5: ").size() + 1048576 + 4);
}

TEST_F(ChildTools, RunStepLogsTheDisplayLineFirst) {
  install("route");
  testing::LogCapture capture;
  ASSERT_TRUE(run_step(Step{"route", {"add", "a b"}, "why"}, tools()).has_value());
  // Logging the display line is the only log output of a successful step.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO veltro_helper_svc::winnet: apply: route add \"a b\"    # why"}));
}

TEST_F(ChildTools, UnwindFeatures) {
  install("netsh");
  // route fails with exit code 1 and "Element not found." on stderr; netsh and powershell keep
  // their built-in success.
  install("route", "1\n\nElement not found.\n");
  install("powershell");
  struct Row {
    const char* name;
    PrivilegeScope scope;
    bool adapter_before;
    std::vector<std::string> expected_log;
    bool adapter_after;
  };
  const std::string warn_low =
      "WARN veltro_helper_svc::winnet: unwind step non-fatal error: route exited exit code: 1: "
      "Element not found.";
  // With the first scope flag set, unwind runs the two route deletes and releases the adapter.
  // With the second, it runs the two firewall commands and leaves the adapter open.
  const Row rows[] = {
      {"nothing to undo touches nothing", {false, false, false}, true, {}, true},
      {"firewall only keeps the adapter",
       {false, true, false},
       true,
       {"INFO veltro_helper_svc::winnet: apply: powershell -NoProfile -NonInteractive -Command "
        "\"Remove-NetFirewallRule -DisplayName 'Veltro-*' -ErrorAction SilentlyContinue\"    # "
        "kill switch: remove all Veltro firewall rules",
        "INFO veltro_helper_svc::winnet: apply: powershell -NoProfile -NonInteractive -Command "
        "\"Set-NetFirewallProfile -All -DefaultInboundAction Block -DefaultOutboundAction "
        "Allow\"    # kill switch: restore default outbound-allow policy"},
       true},
      {"failed route deletes warn and the adapter still goes",
       {true, false, false},
       true,
       {"INFO veltro_helper_svc::winnet: apply: route delete 0.0.0.0 mask 128.0.0.0    # remove "
        "split-default low half",
        warn_low,
        "INFO veltro_helper_svc::winnet: apply: route delete 128.0.0.0 mask 128.0.0.0    # remove "
        "split-default high half",
        warn_low, "INFO veltro_helper_svc::winnet: WinTUN adapter released"},
       false},
  };
  for (const auto& row : rows) {
    FakeAdapterFactory factory;
    AdapterSlot slot;
    if (row.adapter_before) slot = std::move(*factory.create({"veltro0", 1, 24, 1400}));
    testing::LogCapture capture;
    unwind_features(tools(), slot, row.scope);
    EXPECT_EQ(capture.lines(), row.expected_log) << row.name;
    EXPECT_EQ(slot != nullptr, row.adapter_after) << row.name;
    // The factory's count of open adapters shows that releasing the slot really closed the
    // adapter.
    EXPECT_EQ(factory.open_adapters().size(), row.adapter_after ? 1u : 0u) << row.name;
  }
}

TEST_F(ChildTools, UnwindWithAnEmptySlotStillReportsTheRelease) {
  testing::LogCapture capture;
  AdapterSlot slot;
  // No tool exists at all: every step fails to start, and the undo still completes.
  unwind_features(tools(), slot, {true, true, true});
  auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO veltro_helper_svc::winnet: WinTUN adapter released");
  int warnings = 0;
  for (const auto& l : lines) warnings += l.starts_with("WARN") ? 1 : 0;
  // Five warnings means five steps were attempted across the three scopes before the release line.
  EXPECT_EQ(warnings, 5);
}

}  // namespace
}  // namespace veltro::helper
