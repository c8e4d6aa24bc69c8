// The helper program's command line, run against the built program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"
#include "veltro/helper/entry.h"

namespace veltro::helper {
namespace {

using testing::run_program;
using testing::run_until_ready;

// Path of the built helper, supplied by the build as a macro; every test runs this file.
const std::string kProgram = VELTRO_HELPER_SVC_PATH;
// The exact standard output of a version request, trailing newline included.
const std::string kVersionLine =
    "veltro-helper-svc 0.1.0 \xE2\x80\x94 privileged (real host changes behind the authorization "
    "gate)\n";
// The complete standard error when the program tries to run as a service outside the service
// manager. It has two causes, so both are numbered (see the rendering test below).
const std::string kDispatcherFailure =
    "Error: SCM dispatcher start (run this via the SCM, not directly)\n"
    "\n"
    "Caused by:\n"
    "    0: service control call failed\n"
    "    1: The service process could not connect to the service controller. (os error 1063)\n";

// Builds the rejection for any first word outside the listed subcommands, quoting the word exactly
// as given.
std::string unknown(const std::string& word) {
  return "Error: unknown subcommand '" + word +
         "' (expected: run-service|console|install|uninstall|version)\n";
}

// Subcommands match whole words and case-sensitively: "Version", "CONSOLE" and "vers" are
// rejected, and words after "version" are ignored. With no subcommand, the program behaves exactly
// like "run-service".
TEST(Entry, SubcommandTable) {
  struct Case {
    std::string args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"version", 0, kVersionLine, ""},
      {"--version", 0, kVersionLine, ""},
      {"-V", 0, kVersionLine, ""},
      {"version extra words", 0, kVersionLine, ""},
      {"", 1, "", kDispatcherFailure},
      {"run-service", 1, "", kDispatcherFailure},
      {"-v", 1, "", unknown("-v")},
      {"Version", 1, "", unknown("Version")},
      {"CONSOLE", 1, "", unknown("CONSOLE")},
      {"vers", 1, "", unknown("vers")},
      {"install-service", 1, "", unknown("install-service")},
      {"--help", 1, "", unknown("--help")},
      {"install", 1, "",
       "Error: open SCM (run elevated)\n\nCaused by:\n    0: service control call failed\n    1: "
       "The service process could not connect to the service controller. (os error 1063)\n"},
  };
  // The arguments are appended after a space, so the empty case runs the program with no
  // arguments. NO_COLOR=1 keeps escape codes out, so output can be compared byte for byte.
  for (const auto& c : cases) {
    auto run = run_program(kProgram + " " + c.args, "", "NO_COLOR=1 ");
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(run.out, c.out) << c.args;
    EXPECT_EQ(run.err, c.err) << c.args;
  }
}

// With one cause it is printed unnumbered. With two or more, the causes are numbered from 0 in
// order from the outermost context inwards: outer/middle/inner gives the head "outer", then "0:
// middle", "1: inner".
TEST(Entry, FailureRenderingNumbersCausesOnlyWhenThereAreTwoOrMore) {
  EXPECT_EQ(render_failure(Error("alone")), "Error: alone\n");
  EXPECT_EQ(render_failure(Error("inner").context("outer")),
            "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(render_failure(Error("inner").context("middle").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

// The result of one console run, plus the socket path it was given, so expectations can look for
// that path in the log.
struct ConsoleRun {
  testing::ProgramRun run;
  std::string socket;  // what VELTRO_HELPER_SOCKET named, in a fresh folder
};

// Console mode runs until it is ended from outside: here once its socket exists, which comes
// after its first events whatever the log filter lets through.
ConsoleRun console(const std::string& environment) {
  // A fresh folder for each run means the socket can only exist once this run has created it.
  auto dir = testing::fresh_temp_dir("veltro-entry");
  const auto socket = dir / "h.sock";
  // Readiness ignores the output and waits only for the socket file to appear.
  auto run = run_until_ready(
      kProgram + " console further args",
      {.ready = [&](const std::string&) { return std::filesystem::exists(socket); }},
      environment + " VELTRO_HELPER_SOCKET=" + socket.string() + " ");
  // The folder is removed only after `run_until_ready` returns, so the socket is never taken away
  // from a running helper.
  std::filesystem::remove_all(dir);
  return {std::move(run), socket.string()};
}

// An empty NO_COLOR brings the escapes back. A filter that does not parse leaves the defaults in
// place, and a valid one replaces them, so both "warn" and a filter naming only the pipe module
// hide the console event.
TEST(Entry, ConsoleModeLogsItsEventAndHonoursNoColorAndTheFilter) {
  struct Case {
    std::string environment;
    bool console_event;
    bool escapes;
  };
  const Case cases[] = {
      {"NO_COLOR=1", true, false},
      {"NO_COLOR=", true, true},
      {"NO_COLOR=1 VELTRO_LOG='a=loud'", true, false},  // does not parse: the defaults apply
      {"NO_COLOR=1 VELTRO_LOG=warn", false, false},     // replaces the defaults
      {"NO_COLOR=1 VELTRO_LOG=veltro_helper_svc::pipe=info", false, false},
  };
  for (const auto& c : cases) {
    const auto [run, socket] = console(c.environment);
    // The line names what the helper serves on this system: the socket, not the Windows pipe.
    EXPECT_EQ(
        run.out.find(" veltro_helper_svc: console mode flavor=privileged (real host changes behind "
                     "the authorization gate) pipe=" +
                     socket + "\n") != std::string::npos,
        c.console_event)
        << c.environment << "\n"
        << run.out;
    // The presence of any ESC byte in the output shows whether colour was used.
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.escapes) << c.environment;
    // Standard error stays empty in every case, including the filter that does not parse.
    EXPECT_EQ(run.err, "") << c.environment;
  }
}

// A parent that ignores SIGCHLD passes that on to the helper, which waits for the child that
// binds its socket: it still listens.
TEST(Entry, AParentThatIgnoresChildrenStillLetsTheHelperListen) {
  // Checks first whether this `env` supports starting a program with a signal ignored, and skips
  // the test if it does not.
  if (std::system("env --ignore-signal=CHLD true 2>/dev/null") != 0) {
    GTEST_SKIP() << "env cannot start a program with a signal ignored";
  }
  auto dir = testing::fresh_temp_dir("veltro-entry");
  // Ready once the listening line has been logged, which only happens after the socket has been
  // bound.
  const auto run =
      run_until_ready("env --ignore-signal=CHLD " + kProgram + " console",
                      {.ready = testing::output_holds("named-pipe server listening")},
                      "NO_COLOR=1 VELTRO_HELPER_SOCKET=" + (dir / "h.sock").string() + " ");
  EXPECT_NE(run.out.find("named-pipe server listening"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::filesystem::remove_all(dir);
}

// A run by a user other than root serves that user alone: the socket is theirs, mode 0600.
TEST(Entry, ANonRootRunMakesItsSocketItsUsersAlone) {
  // Only root can switch to another uid with setpriv.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  // Checks that uid 65534 can execute the program at all, so a failed start is not mistaken for a
  // socket-permission result.
  if (std::system(
          ("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + kProgram).c_str()) !=
      0) {
    GTEST_SKIP() << "nobody cannot reach " << kProgram;
  }
  auto dir = testing::fresh_temp_dir("veltro-entry");
  // The folder is handed to that uid and closed to everyone else, so the unprivileged helper can
  // create its socket there.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.c_str(), 0700);
  const auto socket = dir / "h.sock";
  // `at_ready` runs `stat` while the helper is still alive, so it sees the socket before any
  // cleanup.
  struct stat info {};
  int stat_result = -1;
  auto run =
      run_until_ready("setpriv --reuid=65534 --regid=65534 --clear-groups " + kProgram + " console",
                      {.ready = testing::output_holds("named-pipe server listening"),
                       .at_ready = [&] { stat_result = ::stat(socket.c_str(), &info); }},
                      "NO_COLOR=1 VELTRO_HELPER_SOCKET=" + socket.string() + " ");
  ASSERT_EQ(stat_result, 0) << run.out << run.err;
  // The 07777 mask also covers the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 65534u);
  std::filesystem::remove_all(dir);
}

// Whoever may change the helper's folder or its Veltro.exe could put their own program there
// and be served: the helper then does not start, and names the path and why.
TEST(Entry, AHelperFolderOrVeltroExeThatOthersMayChangeKeepsTheHelperFromStarting) {
  namespace fs = std::filesystem;
  // A canonical path makes the expected messages use the same spelling of the path that the helper
  // reports.
  const auto dir = fs::canonical(testing::fresh_temp_dir("veltro-own"));
  const auto folder = dir / "helper";
  fs::create_directories(folder);
  // Uses a copy of the helper so that this test controls its folder and neighbours.
  fs::copy_file(kProgram, folder / "veltro_helper_svc");
  const auto program = (folder / "veltro_helper_svc").string();
  const auto client = folder / "Veltro.exe";
  // The refusal text names the running uid only when it is not root. The empty std::string lets
  // the conditional join the concatenation.
  const std::string refusal =
      "Error: refusing to start: someone other than root" +
      (::geteuid() == 0 ? std::string() : " or uid " + std::to_string(::geteuid())) +
      " could change the helper's folder or " + client.string() + "\n\nCaused by:\n    ";
  // A refused start ends by itself; one that starts is stopped once it listens.
  const auto run = [&] {
    return run_until_ready(program + " console",
                           {.ready = testing::output_holds("named-pipe server listening")},
                           "NO_COLOR=1 VELTRO_HELPER_SOCKET=" + (dir / "h.sock").string() + " ");
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;  // empty: the helper starts
  };
  const auto mode = [](const fs::path& path, fs::perms perms) {
    return [path, perms] { fs::permissions(path, perms); };
  };
  // kPrivate is 0755, and kOwnerWrites removes the owner's execute bit, giving 0655.
  constexpr auto kPrivate = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
  constexpr auto kOwnerWrites = kPrivate & ~fs::perms::owner_exec;
  // The cases run in order and each builds on the state left by the last: the Veltro.exe created
  // in "private Veltro.exe" is the one the next case changes, the link case replaces it, and each
  // ancestor or folder change lasts until a later case resets it.
  std::vector<Case> cases = {
      {"private folder, no Veltro.exe", mode(folder, kPrivate), ""},
      {"group may write", mode(folder, kPrivate | fs::perms::group_write),
       folder.string() + " is not a folder that only its owner may change"},
      // Sticky keeps others from replacing what is there, not from adding a missing Veltro.exe.
      {"open to all, sticky", mode(folder, fs::perms::all | fs::perms::sticky_bit),
       folder.string() + " is not a folder that only its owner may change"},
      {"ancestor others may write",
       [&] {
         fs::permissions(folder, kPrivate);
         fs::permissions(dir, kPrivate | fs::perms::others_write);
       },
       dir.string() + " is not a folder that only its owner may change"},
      {"private Veltro.exe",
       [&] {
         fs::permissions(dir, kPrivate);
         fs::copy_file(kProgram, client);
         fs::permissions(client, kOwnerWrites);
       },
       ""},
      {"Veltro.exe its group may write", mode(client, kOwnerWrites | fs::perms::group_write),
       client.string() + " is not a file that only its owner may change"},
      {"Veltro.exe a link",
       [&] {
         fs::remove(client);
         fs::create_symlink(program, client);
       },
       client.string() + " is a symbolic link"},
  };
  // Giving files to another uid needs root, so these cases exist only in a root run.
  if (::geteuid() == 0) {
    // Another user's, by a uid that no account has: nothing is added to the user database.
    cases.push_back({"Veltro.exe another user's",
                     [&] {
                       fs::remove(client);
                       fs::copy_file(kProgram, client);
                       ASSERT_EQ(::chown(client.c_str(), 61234, 61234), 0);
                     },
                     client.string() + " is owned by uid 61234"});
    // Veltro.exe is removed first, so only the folder's owner can cause the refusal.
    cases.push_back({"folder another user's",
                     [&] {
                       fs::remove(client);
                       ASSERT_EQ(::chown(folder.c_str(), 61234, 61234), 0);
                     },
                     folder.string() + " is owned by uid 61234"});
  }
  for (const auto& c : cases) {
    c.arrange();
    auto started = run();
    // An empty cause means the helper must start and listen without writing to standard error.
    if (c.cause.empty()) {
      EXPECT_NE(started.out.find("named-pipe server listening"), std::string::npos)
          << c.name << ": " << started.err;
      EXPECT_EQ(started.err, "") << c.name;
    } else {
      // A refusal must exit with 1 and print exactly the prefix plus this cause, and must never
      // reach listening.
      EXPECT_EQ(started.exit_code, 1) << c.name;
      EXPECT_EQ(started.err, refusal + c.cause + "\n") << c.name;
      EXPECT_EQ(started.out.find("named-pipe server listening"), std::string::npos) << c.name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace veltro::helper
