// The server's accept loop over a scripted transport, and the Windows client rules on path texts:
// both run on every system (under Wine for the Windows stage).
#include <gtest/gtest.h>

#include <chrono>

#include "fake_adapter.h"
#include "log_capture.h"
#include "scripted_transport.h"
#include "veltro/helper/pipe.h"

namespace veltro::helper {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTransport;

Result<void> run_scripted(ScriptedTransport::Script script,
                          const std::shared_ptr<ScriptedTransport::Journal>& journal) {
  auto stop = script.stop;
  ServerOptions options;
  options.transport = std::make_unique<ScriptedTransport>(std::move(script), journal);
  options.make_state = [] {
    return std::make_shared<SharedHelperState>(HostTools(), std::make_shared<FakeAdapterFactory>());
  };
  return run_pipe_server(stop, std::move(options));
}

// Between closing one instance and creating the next the name would be free for anyone to take,
// which fails the next create and so stops the server (the service with it).
TEST(ServerLoop, TheNextInstanceIsCreatedBeforeTheLastOneIsClosed) {
  testing::LogCapture capture;
  auto journal = std::make_shared<ScriptedTransport::Journal>();
  auto stop = make_stop_flag();
  ASSERT_TRUE(run_scripted({.connect_error = {}, .stop_at_create = 3, .stop = stop}, journal));
  EXPECT_EQ(journal->entries, (std::vector<std::string>{"create 1 first", "create 2", "close 1",
                                                        "create 3", "close 2", "close 3"}));
}

// An error that comes back at once (no descriptors left) would spin the only thread.
TEST(ServerLoop, AFailedWaitForAClientPausesBeforeTheNextOne) {
  testing::LogCapture capture;
  auto journal = std::make_shared<ScriptedTransport::Journal>();
  auto stop = make_stop_flag();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_scripted({.connect_error = std::make_error_code(std::errc::too_many_files_open),
                            .stop_at_create = 4,
                            .stop = stop},
                           journal));
  // Four failed waits, each followed by its pause (a timer never ends early).
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * kConnectErrorPause);
  std::size_t warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("pipe connect error: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 4u);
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
