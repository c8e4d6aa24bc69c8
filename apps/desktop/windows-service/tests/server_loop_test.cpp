// The server's accept loop over a scripted transport, the Windows client rules on path texts and
// the test client's decisions on its server: all run on every system (under Wine for the Windows
// stage).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_adapter.h"
#include "log_capture.h"
#include "pipe_server_check.h"
#include "scripted_transport.h"
#include "veltro/helper/pipe.h"

namespace veltro::helper {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTransport;

Result<void> run_scripted(ScriptedTransport::Script script,
                          const std::shared_ptr<ScriptedTransport::Journal>& journal,
                          std::chrono::milliseconds reply_time_limit = kReplyTimeLimit) {
  auto stop = script.stop;
  ServerOptions options;
  options.transport = std::make_unique<ScriptedTransport>(std::move(script), journal);
  options.make_state = [] {
    return std::make_shared<SharedHelperState>(HostTools(), std::make_shared<FakeAdapterFactory>());
  };
  options.reply_time_limit = reply_time_limit;
  return run_pipe_server(stop, std::move(options));
}

// Between closing one instance and creating the next the name would be free for anyone to take,
// which fails the next create and so stops the server (the service with it).
TEST(ServerLoop, TheNextInstanceIsCreatedBeforeTheLastOneIsClosed) {
  testing::LogCapture capture;
  auto journal = std::make_shared<ScriptedTransport::Journal>();
  auto stop = make_stop_flag();
  ASSERT_TRUE(run_scripted({.connect_error = {}, .stop_at_create = 3, .stop = stop, .client = {}},
                           journal));
  EXPECT_EQ(journal->entries, (std::vector<std::string>{"create 1 first", "create 2", "close 1",
                                                        "create 3", "close 2", "close 3"}));
}

// Told to stop before it began, the server has claimed its name all the same, with its first
// instance: it closes that one as at any stop, and ends having said it listened.
TEST(ServerLoop, AStopBeforeTheStartClosesTheClaimedInstance) {
  testing::LogCapture capture;
  auto journal = std::make_shared<ScriptedTransport::Journal>();
  auto stop = make_stop_flag();
  stop->store(true);
  ASSERT_TRUE(run_scripted({.connect_error = {}, .stop_at_create = 3, .stop = stop, .client = {}},
                           journal));
  EXPECT_EQ(journal->entries, (std::vector<std::string>{"create 1 first", "close 1"}));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "named-pipe server listening");
}

// An error that comes back at once (no descriptors left) would spin the only thread.
TEST(ServerLoop, AFailedWaitForAClientPausesBeforeTheNextOne) {
  testing::LogCapture capture;
  auto journal = std::make_shared<ScriptedTransport::Journal>();
  auto stop = make_stop_flag();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_scripted({.connect_error = std::make_error_code(std::errc::too_many_files_open),
                            .stop_at_create = 4,
                            .stop = stop,
                            .client = {}},
                           journal));
  // Four failed waits, each followed by its pause (a timer never ends early).
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * kConnectErrorPause);
  // Only the connect errors: a failed wait has no client to check, and a peer check on the
  // unconnected instance would add a second, misleading warning each time.
  std::vector<std::string> warnings;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::warn) warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>(
                          4, "pipe connect error: " +
                                 std::make_error_code(std::errc::too_many_files_open).message()));
}

// The server decides to end a connection (a stop, a reply not taken, the end of the linger after a
// refused line) just as an operation completes in the system: its cancel finds nothing pending,
// and the completion runs after it. A read that brought part of a line, or the first piece of a
// reply, must not be followed by an operation that nothing cancels: the connection ends with the
// decided outcome at once or at the watch's next round, never at the client's next move (which a
// silent client never makes).
TEST(ServerLoop, AnEndDecidedAsAnOperationCompletesIsNotLost) {
  using Race = ScriptedTransport::Race;
  // The line too long: whole buffers until it passes the bound, then the refusal's two pieces.
  std::vector<std::string> too_long = {"create 1 first"};
  const std::size_t reads = kMaxRequestLine / kReadBufferSize + 1;
  for (std::size_t i = 1; i <= reads; ++i) too_long.push_back("read " + std::to_string(i));
  const std::string linger_read = "read " + std::to_string(reads + 1);
  too_long.insert(too_long.end(),
                  {"write 1", "write 2", linger_read,
                   "cancel: nothing pending, " + linger_read + " has just completed", "create 2",
                   "close 1", "close 2"});
  struct Case {
    const char* what;
    ScriptedTransport::Client client;
    std::vector<std::string> journal;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a stop as a read brings part of a line",
       {.race = Race::read, .stop = true},
       {"create 1 first", "read 1", "cancel: nothing pending, read 1 has just completed",
        "close 1"},
       {}},
      {"a stop as the first piece of a reply is written",
       {.race = Race::write, .stop = true},
       {"create 1 first", "read 1", "write 1",
        "cancel: nothing pending, write 1 has just completed", "write 2", "cancel: write 2 aborted",
        "close 1"},
       {}},
      {"a reply not taken as its first piece is written",
       {.race = Race::write, .stop = false},
       {"create 1 first", "read 1", "write 1",
        "cancel: nothing pending, write 1 has just completed", "write 2", "cancel: write 2 aborted",
        "create 2", "close 1", "close 2"},
       {"connection ended with error: the client took no reply for 1 ms"}},
      {"the linger's end as its read brings more",
       {.race = Race::linger, .stop = false},
       too_long,
       {fmt::format("connection ended with error: request line longer than {} bytes",
                    kMaxRequestLine)}},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    auto journal = std::make_shared<ScriptedTransport::Journal>();
    auto stop = make_stop_flag();
    // Without a stop of its own, the run ends at the next instance.
    const auto served = run_scripted(
        {.connect_error = {}, .stop_at_create = 2, .stop = stop, .client = c.client}, journal, 1ms);
    ASSERT_TRUE(served) << c.what << ": " << served.error().chain();
    EXPECT_EQ(journal->entries, c.journal) << c.what;
    std::vector<std::string> warnings;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::warn) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

// Whatever the server's code throws ends the run as an error value: an exception that is no
// std::exception must not escape to terminate and take the service down without a word.
TEST(ServerLoop, AnythingThrownBecomesTheServersError) {
  class ThrowingTransport final : public PipeTransport {
   public:
    Result<void> prepare() override { return {}; }
    std::string name() const override { return "throwing"; }
    Result<std::unique_ptr<PipeInstance>> listen(asio::io_context&) override { throw 42; }
    Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context&) override { throw 42; }
  };
  testing::LogCapture capture;
  ServerOptions options;
  options.transport = std::make_unique<ThrowingTransport>();
  options.make_state = [] {
    return std::make_shared<SharedHelperState>(HostTools(), std::make_shared<FakeAdapterFactory>());
  };
  auto result = run_pipe_server(make_stop_flag(), std::move(options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "pipe server failed: an unknown exception");
}

// On POSIX systems a name differs by case, and a backslash is part of it: only the exact name
// is the file beside the helper. Windows matches names in any case and splits at either slash.
TEST(PeerName, PosixTakesTheExactNameAfterTheLastSlashWindowsAnyCaseAfterEitherSlash) {
  struct Case {
    std::string image;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {"/opt/veltro/Veltro.exe", true, true},
      {"Veltro.exe", true, true},
      {"/opt/veltro/VELTRO.EXE", false, true},
      {"/opt/veltro/veltro.exe", false, true},
      {R"(/opt/veltro/x\Veltro.exe)", false, true},
      {R"(C:\Veltro\Veltro.exe)", false, true},
      {"/opt/veltro/Veltro.exe.bak", false, false},
      {"/opt/veltro/Veltro.exe (deleted)", false, false},
      {"/opt/veltro/Veltro.exe/", false, false},
      {"/opt/Veltro.exe/client", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto posix = check_posix_peer_name(c.image);
    const auto windows = check_windows_peer_name(c.image);
    EXPECT_EQ(posix.has_value(), c.posix) << c.image;
    EXPECT_EQ(windows.has_value(), c.windows) << c.image;
    for (const auto* refused : {&posix, &windows}) {
      if (!refused->has_value()) {
        EXPECT_EQ(refused->error(),
                  "unexpected peer image '" + c.image + "' (expected Veltro.exe)");
      }
    }
  }
}

// The client's decision on who serves the pipe; on Windows the facts come from the system.
TEST(PipeServerCheck, OnlyAServerRunningAsTheExpectedUserIsTrusted) {
  const std::string local_system = kLocalSystemSid;
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::optional<unsigned long> pid;
    const char* server_user;  // null: not learnt
    unsigned long error;
    std::string expected_user;
    const char* refusal;  // null: trusted
  };
  const Case cases[] = {
      {812, "S-1-5-18", 0, local_system, nullptr},
      {812, "S-1-5-21-1-2-3-1001", 0, local_system,
       "the pipe's server (process 812) runs as S-1-5-21-1-2-3-1001, not as LocalSystem "
       "(S-1-5-18): refusing it"},
      {812, "S-1-5-19", 0, local_system,
       "the pipe's server (process 812) runs as S-1-5-19, not as LocalSystem (S-1-5-18): "
       "refusing it"},
      {812, "S-1-5-21-1-2-3-1001", 0, user, nullptr},
      {812, "S-1-5-18", 0, user,
       "the pipe's server (process 812) runs as S-1-5-18, not as S-1-5-21-1-2-3-1001: refusing "
       "it"},
      {std::nullopt, nullptr, 1, local_system,
       "cannot tell which process serves the pipe (error 1): refusing it"},
      {812, nullptr, 5, local_system,
       "cannot tell which user runs the pipe's server (process 812, error 5): refusing it"},
  };
  for (const auto& c : cases) {
    PipeServerFacts facts;
    facts.pid = c.pid;
    if (c.server_user != nullptr) facts.user = c.server_user;
    facts.error = c.error;
    const auto refusal = refuse_pipe_server(facts, c.expected_user);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    }
  }
}

// The Linux client's decision on who made the socket listen (SO_PEERCRED on Linux).
TEST(SocketServerCheck, OnlyAServerRunByTheExpectedUidIsTrusted) {
  struct Case {
    std::optional<long> pid;
    std::optional<unsigned long> uid;  // nothing: not learnt
    const char* error;
    unsigned long expected_uid;
    const char* refusal;  // null: trusted
  };
  const Case cases[] = {
      {812, 0, "", 0, nullptr},
      {0, 0, "", 0, nullptr},  // root's helper in a pid namespace this client cannot see
      {812, 1000, "", 1000, nullptr},
      {812, 65534, "", 0,
       "the socket's server (process 812) runs as uid 65534, not as root (uid 0): refusing it"},
      {812, 0, "", 1000,
       "the socket's server (process 812) runs as uid 0, not as uid 1000: refusing it"},
      {812, 1001, "", 1000,
       "the socket's server (process 812) runs as uid 1001, not as uid 1000: refusing it"},
      {0, 65534, "", 0,
       "the socket's server (a process outside this pid namespace) runs as uid 65534, not as "
       "root (uid 0): refusing it"},
      {std::nullopt, std::nullopt, "Bad file descriptor", 0,
       "cannot tell which user serves the socket (SO_PEERCRED: Bad file descriptor): refusing "
       "it"},
  };
  for (const auto& c : cases) {
    SocketServerFacts facts;
    facts.pid = c.pid;
    facts.uid = c.uid;
    facts.error = c.error;
    const auto refusal = refuse_socket_server(facts, c.expected_uid);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    }
  }
}

TEST(WindowsPeerPath, OnlyVeltroExeOnALocalDriveInTheHelpersFolderPassesItsText) {
  const std::string helper = R"(C:\Program Files\Veltro)";
  const std::string name = "(expected Veltro.exe)";
  const std::string local = "(expected a path on a local drive)";
  const std::string beside = "(expected Veltro.exe beside the helper)";
  struct Case {
    std::string image;
    std::string refusal;  // empty: passes
  };
  const Case cases[] = {
      {R"(C:\Program Files\Veltro\Veltro.exe)", ""},
      {R"(c:\program files\veltro\VELTRO.EXE)", ""},
      {R"(C:/Program Files/Veltro/Veltro.exe)", ""},
      {R"(\\?\C:\Program Files\Veltro\Veltro.exe)", ""},
      {R"(C:\Program Files\\Veltro\Veltro.exe)", ""},
      // The name comes first, whatever the path.
      {R"(C:\Program Files\Veltro\Veltro.exe.bak)", name},
      {R"(C:\Program Files\Veltro\Veltro.exe\client.exe)", name},
      {R"(\\attacker\share\client.exe)", name},
      // Not a file on a local drive for certain: refused before anything reaches it.
      {R"(\\attacker\share\Veltro.exe)", local},
      {R"(//attacker/share/Veltro.exe)", local},
      {R"(\\?\UNC\attacker\share\Veltro.exe)", local},
      {R"(\\attacker@SSL\DavWWWRoot\Veltro.exe)", local},
      {R"(\\attacker@SSL@8443\DavWWWRoot\Veltro.exe)", local},
      {R"(\\.\C:\Program Files\Veltro\Veltro.exe)", local},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolume1\Program Files\Veltro\Veltro.exe)", local},
      {R"(\\?\Volume{26a21bda-a627-11d7-9931-806e6f6e6963}\Program Files\Veltro\Veltro.exe)",
       local},
      {R"(\??\C:\Program Files\Veltro\Veltro.exe)", local},
      {R"(\Device\Mup\attacker\share\Veltro.exe)", local},
      {R"(\\?\C:/Program Files/Veltro/Veltro.exe)", local},
      {R"(Veltro.exe)", local},
      {R"(C:Veltro\Veltro.exe)", local},
      {R"(C:\Program Files\Other\..\Veltro\Veltro.exe)", local},
      {R"(C:\Program Files\.\Veltro\Veltro.exe)", local},
      {R"(C:\Program Files\Veltro:stream\Veltro.exe)", local},
      // Local, elsewhere.
      {R"(C:\Program Files\Other\Veltro.exe)", beside},
      {R"(C:\Program Files\Veltro2\Veltro.exe)", beside},
      {R"(C:\Program Files\Veltro\sub\Veltro.exe)", beside},
      {R"(D:\Program Files\Veltro\Veltro.exe)", beside},
      {R"(C:\Veltro.exe)", beside},
  };
  for (const auto& c : cases) {
    auto checked = check_windows_peer_path(c.image, helper);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.image << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.image;
      EXPECT_EQ(checked.error(), "unexpected peer image '" + c.image + "' " + c.refusal);
    }
  }
  // The helper's folder as the system gives it (long-path form) and a drive's root.
  EXPECT_TRUE(check_windows_peer_path(R"(C:\Program Files\Veltro\Veltro.exe)",
                                      R"(\\?\C:\Program Files\Veltro)"));
  EXPECT_TRUE(check_windows_peer_path(R"(C:\Veltro.exe)", R"(C:\)"));
  EXPECT_FALSE(check_windows_peer_path(R"(C:\Veltro.exe)", R"(\\server\share)"));
}

}  // namespace
}  // namespace veltro::helper
