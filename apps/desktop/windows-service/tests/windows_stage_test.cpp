// The helper's Windows build under the real (or Wine's) system: the named-pipe server with the
// client check, the first-instance refusal, the service lifecycle through the service control
// manager, and where the WinTUN library is loaded from.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "veltro/helper/pipe.h"

namespace veltro::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_program;

// Build paths arrive as the build host wrote them; under Wine a POSIX path is reached through the
// Z: drive.
fs::path host_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    std::string windows = "Z:" + path;
    for (auto& c : windows) {
      if (c == '/') c = '\\';
    }
    return windows;
  }
  return path;
}

const fs::path kHelper = host_path(VELTRO_HELPER_SVC_PATH);
const fs::path kClient = host_path(VELTRO_HELPER_CLIENT_PATH);
const fs::path kBesideClient = kHelper.parent_path() / "Veltro.exe";
const fs::path kProbe = host_path(VELTRO_WINTUN_PROBE_PATH);
const fs::path kStandin = host_path(VELTRO_WINTUN_STANDIN_PATH);

const std::string kPing = "{\"op\":\"ping\"}\n";
const std::string kPong = "{\"status\":\"pong\",\"helper_version\":\"0.1.0\"}\n";

// Only a hang reaches it: a wait for something a program must do gives up after this long.
constexpr auto kHang = 60s;

// A program started with its standard input from a text and its output in files, so that the test
// can wait for what it writes. Ended, if it still runs, when it goes.
class Started {
 public:
  explicit Started(const std::wstring& command_line, const std::string& input = {})
      : dir_(testing::fresh_temp_dir("veltro-started")) {
    { std::ofstream(dir_ / "in", std::ios::binary) << input; }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const auto open = [&](const fs::path& path, DWORD access, DWORD disposition) {
      return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = open(dir_ / "in", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open(dir_ / "out", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open(dir_ / "err", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring command = command_line;
    ok_ = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
          err != INVALID_HANDLE_VALUE &&
          CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &process_);
    for (HANDLE h : {in, out, err}) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  ~Started() {
    if (ok_) {
      TerminateProcess(process_.hProcess, 0);
      WaitForSingleObject(process_.hProcess, INFINITE);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool started() const { return ok_; }
  std::string out() const { return testing::read_file(dir_ / "out"); }
  std::string err() const { return testing::read_file(dir_ / "err"); }

  // The exit code once the program has ended by itself; nothing if it still runs after a hang's
  // bound.
  std::optional<DWORD> wait_for_exit() const {
    DWORD code = 0;
    if (!ok_ ||
        WaitForSingleObject(process_.hProcess,
                            static_cast<DWORD>(std::chrono::milliseconds(kHang).count())) !=
            WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.hProcess, &code)) {
      return std::nullopt;
    }
    return code;
  }

  // Whether the program has written `text`: waits until it has, or has ended without it.
  bool wait_for_output(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (ok_ && std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      if (WaitForSingleObject(process_.hProcess, 10) == WAIT_OBJECT_0) {
        return out().find(text) != std::string::npos;
      }
    }
    return false;
  }

 private:
  fs::path dir_;
  BOOL ok_ = FALSE;
  PROCESS_INFORMATION process_{};
};

// A helper in console mode, listening once it is made; ended at the end of the test.
class ConsoleHelper : public Started {
 public:
  ConsoleHelper() : Started(L"\"" + kHelper.wstring() + L"\" console") {
    listening_ = wait_for_output("named-pipe server listening");
  }
  bool listening() const { return listening_; }

 private:
  bool listening_ = false;
};

// The user of a process's token as SID text; empty when it cannot be read.
std::string process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<unsigned char> buffer(256);
  DWORD needed = 0;
  std::string out;
  char* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &needed) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// A helper in console mode runs as this test's user, and the test client is told to expect it in
// place of LocalSystem.
std::string own_user() {
  return process_user(GetCurrentProcess());
}

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// MinGW's copy_file refuses to overwrite despite the option: replace by hand.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove(to, ignored);
  fs::copy_file(from, to);
}

// A client that trusts a server run by `server_user`: by default this test's user, who runs the
// helper in console mode; empty for the client's own default, LocalSystem.
std::string client(const fs::path& program, const std::string& input,
                   const std::string& server_user = own_user()) {
  const std::string trust = server_user.empty() ? "" : " --server-user " + server_user;
  auto run = run_program("\"" + program.string() + "\"" + trust, input);
  EXPECT_EQ(run.exit_code, 0) << program << ": " << run.err;
  return run.out;
}

// Interactive users may read and write the pipe's data, and may not create an instance of it:
// with that right anyone logged on could add an instance and answer the helper's next client.
TEST(NamedPipe, InteractiveUsersMayNotCreateAnInstance) {
  const std::wstring sddl(kPipeSddl.begin(), kPipeSddl.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  std::vector<std::pair<std::string, ACCESS_MASK>> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    char* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(&allowed->SidStart, &text));
    entries.emplace_back(text, allowed->Mask);
    LocalFree(text);
  }
  LocalFree(descriptor);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, ACCESS_MASK>{"S-1-5-18", GENERIC_ALL}));
  EXPECT_EQ(entries[1], (std::pair<std::string, ACCESS_MASK>{"S-1-5-32-544", GENERIC_ALL}));
  EXPECT_EQ(entries[2].first, "S-1-5-4");  // interactive users
  EXPECT_EQ(entries[2].second, 0x12019bu);
  // As the pipe's object applies it, generic rights mapped to file rights.
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  ACCESS_MASK interactive = entries[2].second;
  MapGenericMask(&interactive, &mapping);
  EXPECT_EQ(interactive & FILE_CREATE_PIPE_INSTANCE, 0u);
  // What a client opens with fits within it.
  EXPECT_EQ((FILE_GENERIC_READ | FILE_WRITE_DATA) & ~interactive, 0u);
}

TEST(NamedPipe, ServesVeltroExeBesideTheHelperOnlyAndHoldsItsNameAlone) {
  place(kClient, kBesideClient);
  auto elsewhere = testing::fresh_temp_dir("veltro-elsewhere");
  fs::copy_file(kClient, elsewhere / "Veltro.exe");

  ConsoleHelper helper;
  ASSERT_TRUE(helper.listening()) << helper.out() << helper.err();
  EXPECT_EQ(client(kBesideClient, kPing + kPing), kPong + kPong);
  // The model client trusts no server but LocalSystem, and this one runs as the test's user:
  // it leaves before it sends anything.
  auto refused = run_program("\"" + kBesideClient.string() + "\"", kPing);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(
      refused.err.starts_with("\\\\.\\pipe\\io.veltro.app.helper: the pipe's server (process "))
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(") runs as " + own_user() +
                                    ", not as LocalSystem (S-1-5-18): refusing it\n"))
      << refused.err;
  // Rejected clients see the pipe closed without a byte; the server goes on.
  EXPECT_EQ(client(elsewhere / "Veltro.exe", kPing), "");
  EXPECT_EQ(client(kClient, kPing), "");
  EXPECT_EQ(client(kBesideClient, kPing), kPong);
  // A rejected client that keeps its end open does not keep the next one out: its instance is
  // disconnected and closed before the next is created under the first-instance flag. (Wine
  // frees the name on close alone; Windows needs the disconnect to detach the client's handle.)
  // The holder keeps its end for longer than the test lasts, and is ended once the next client
  // has been served.
  {
    const std::string rejected =
        "rejecting client: peer verification failed: unexpected peer image";
    const auto rejections = [&] {
      const std::string out = helper.out();
      std::size_t count = 0;
      for (auto at = out.find(rejected); at != std::string::npos; at = out.find(rejected, at + 1)) {
        ++count;
      }
      return count;
    };
    const std::size_t before = rejections();
    const std::string user = own_user();
    Started holder(L"\"" + kClient.wstring() + L"\" --hold 600000 --server-user " +
                       std::wstring(user.begin(), user.end()),
                   kPing);
    ASSERT_TRUE(holder.started());
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (rejections() == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(rejections(), before) << helper.out();
    EXPECT_EQ(client(kBesideClient, kPing), kPong);
    EXPECT_EQ(holder.out(), "");
  }
  // An overlong line is answered before the pipe is closed: closing a named pipe throws away
  // what its client has not read yet.
  EXPECT_EQ(client(kBesideClient, std::string(4 * 65536, 'x') + "\n"),
            "{\"status\":\"failed\",\"message\":\"malformed request: request line too long\"}\n");
  EXPECT_EQ(client(kBesideClient, kPing), kPong);

  // The name is held: a second server fails at its first instance, and never says it listened.
  auto second = run_program("\"" + kHelper.string() + "\" console", "", "");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Error: create pipe instance \\\\.\\pipe\\io.veltro.app.helper\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("named-pipe server listening"), std::string::npos) << second.out;
  std::error_code ignored;
  fs::remove_all(elsewhere, ignored);
}

// A program that holds the name before the helper starts keeps it: the helper fails at its first
// instance and never says it listened, so an administrator looking into a taken pipe does not read
// that the helper listened on it. The test itself holds the name here, as the helper would.
TEST(NamedPipe, ANameAnotherProgramHoldsIsRefusedAndNeverReportedAsListening) {
  HANDLE held = CreateNamedPipeW(L"\\\\.\\pipe\\io.veltro.app.helper",
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  Started helper(L"\"" + kHelper.wstring() + L"\" console");
  const auto exit_code = helper.wait_for_exit();
  CloseHandle(held);
  ASSERT_TRUE(helper.started());
  ASSERT_TRUE(exit_code.has_value()) << "the helper still runs: " << helper.out();
  EXPECT_EQ(*exit_code, 1u);
  // Its console line, which comes first, names the pipe that it serves on this system.
  EXPECT_NE(helper.out().find(" veltro_helper_svc: console mode flavor=privileged (real host "
                              "changes behind the authorization gate) "
                              "pipe=\\\\.\\pipe\\io.veltro.app.helper\n"),
            std::string::npos)
      << helper.out();
  EXPECT_EQ(helper.out().find("named-pipe server listening"), std::string::npos) << helper.out();
  EXPECT_TRUE(helper.err().starts_with(
      "Error: create pipe instance \\\\.\\pipe\\io.veltro.app.helper\n\nCaused by:\n    "))
      << helper.err();
}

// Lines end in a line feed alone, as on every system: the output is read as bytes here.
TEST(Entry, LinesEndInALineFeedAlone) {
  auto dir = testing::fresh_temp_dir("veltro-lines");
  const auto out = dir / "out";
  const auto err = dir / "err";
  std::system(("\"\"" + kHelper.string() + "\" version >" + out.string() + "\"").c_str());
  std::system(("\"\"" + kHelper.string() + "\" nonsense 2>" + err.string() + "\"").c_str());
  EXPECT_EQ(testing::read_file(out),
            "veltro-helper-svc 0.1.0 \u2014 privileged (real host changes behind the authorization "
            "gate)\n");
  EXPECT_EQ(testing::read_file(err),
            "Error: unknown subcommand 'nonsense' (expected: "
            "run-service|console|install|uninstall|version)\n");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Whether the helper's pipe has an instance waiting for a client (within a hang's bound).
bool pipe_listening() {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    if (WaitNamedPipeW(L"\\\\.\\pipe\\io.veltro.app.helper", NMPWAIT_USE_DEFAULT_WAIT)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether the helper's pipe exists with no instance waiting, as while it serves its one client
// (within a hang's bound).
bool pipe_busy() {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    if (!WaitNamedPipeW(L"\\\\.\\pipe\\io.veltro.app.helper", NMPWAIT_USE_DEFAULT_WAIT) &&
        GetLastError() == ERROR_SEM_TIMEOUT) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Scm {
 public:
  Scm() : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {}
  ~Scm() {
    if (manager_) CloseServiceHandle(manager_);
  }
  SERVICE_STATUS status() {
    SERVICE_STATUS status{};
    SC_HANDLE service = OpenServiceW(manager_, L"VeltroHelper", SERVICE_QUERY_STATUS);
    if (!service) return status;
    QueryServiceStatus(service, &status);
    CloseServiceHandle(service);
    return status;
  }
  DWORD state() { return status().dwCurrentState; }
  DWORD process_id() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    control(SERVICE_QUERY_STATUS, [&](SC_HANDLE s) {
      return QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed);
    });
    return status.dwProcessId;
  }
  bool wait_for(DWORD wanted) {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < until) {
      if (state() == wanted) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool control(DWORD access, const std::function<BOOL(SC_HANDLE)>& action) {
    SC_HANDLE service = OpenServiceW(manager_, L"VeltroHelper", access);
    if (!service) return false;
    BOOL ok = action(service);
    CloseServiceHandle(service);
    return ok;
  }

 private:
  SC_HANDLE manager_;
};

TEST(Service, LifecycleThroughTheServiceControlManager) {
  const std::string helper = "\"" + kHelper.string() + "\" ";
  auto installed = run_program(helper + "install", "", "set NO_COLOR=1&& ");
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  // After the log line of the same event.
  EXPECT_TRUE(installed.out.ends_with(
      " veltro_helper_svc::service: installed (OnDemand / LocalSystem) service=VeltroHelper\n"
      "Installed service 'VeltroHelper' (manual start, LocalSystem).\n"))
      << installed.out;
  EXPECT_EQ(installed.out.find('\x1b'), std::string::npos);  // NO_COLOR
  auto again = run_program(helper + "install");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err.rfind("Error: create service\n\nCaused by:\n    0: ", 0), 0u) << again.err;

  Scm scm;
  EXPECT_EQ(scm.state(), static_cast<DWORD>(SERVICE_STOPPED));
  // The fixed configuration, the program's path always quoted.
  EXPECT_TRUE(scm.control(SERVICE_QUERY_CONFIG, [&](SC_HANDLE s) {
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(s, config, static_cast<DWORD>(buffer.size()), &needed)) return FALSE;
    EXPECT_EQ(std::wstring(config->lpBinaryPathName),
              L"\"" + kHelper.wstring() + L"\" run-service");
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"Veltro VPN Helper");
    return TRUE;
  }));
  const auto start = [](SC_HANDLE s) { return StartServiceW(s, 0, nullptr); };
  {
    // With the pipe name held by someone else the server fails, and the service says so.
    ConsoleHelper squatter;
    ASSERT_TRUE(squatter.listening()) << squatter.out() << squatter.err();
    // The manager answers once the service's process has reached it: from then on the service is
    // no longer stopped until it has failed.
    ASSERT_TRUE(scm.control(SERVICE_START, start));
    ASSERT_TRUE(scm.wait_for(SERVICE_STOPPED));
    EXPECT_EQ(scm.status().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(scm.status().dwServiceSpecificExitCode, 1u);
  }
  ASSERT_TRUE(scm.control(SERVICE_START, start));
  ASSERT_TRUE(scm.wait_for(SERVICE_RUNNING));
  // The service serves the pipe.
  place(kClient, kBesideClient);
  ASSERT_TRUE(pipe_listening());
  // Windows runs the service as LocalSystem, which the client trusts by default. Wine has no such
  // account and runs it as the user who runs Wine; there the client is told so, and the check
  // still refuses any other user.
  HANDLE service_process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, scm.process_id());
  ASSERT_NE(service_process, nullptr);
  const std::string service_user = process_user(service_process);
  CloseHandle(service_process);
  EXPECT_EQ(service_user, under_wine() ? own_user() : std::string("S-1-5-18"));
  const std::string trusted = under_wine() ? service_user : "";
  EXPECT_EQ(client(kBesideClient, kPing, trusted), kPong);
  // Interrogate changes nothing; pause is not implemented.
  SERVICE_STATUS status{};
  EXPECT_TRUE(scm.control(SERVICE_INTERROGATE, [&](SC_HANDLE s) {
    return ControlService(s, SERVICE_CONTROL_INTERROGATE, &status);
  }));
  EXPECT_FALSE(scm.control(SERVICE_PAUSE_CONTINUE, [&](SC_HANDLE s) {
    return ControlService(s, SERVICE_CONTROL_PAUSE, &status);
  }));
  EXPECT_EQ(scm.state(), static_cast<DWORD>(SERVICE_RUNNING));
  const auto stop = [&](SC_HANDLE s) { return ControlService(s, SERVICE_CONTROL_STOP, &status); };
  // A stop while a client is connected and silent: the client does not hold it (nor would it
  // hold an uninstall or an upgrade). The client waits for a reply to a request it never sends, so
  // only the end of the service lets it go.
  ASSERT_TRUE(pipe_listening());  // done with the client before
  std::thread served([&] {
    auto run = run_program("\"" + kBesideClient.string() + "\" --expect 1" +
                           (trusted.empty() ? "" : " --server-user " + trusted));
    EXPECT_EQ(run.exit_code, 0) << run.err;  // connected and served, not refused
    EXPECT_EQ(run.out, "");
  });
  // Connected once the pipe has no instance waiting: the server makes the next one only after it.
  EXPECT_TRUE(pipe_busy());
  ASSERT_TRUE(scm.control(SERVICE_STOP, stop));
  const bool stopped = scm.wait_for(SERVICE_STOPPED);
  EXPECT_TRUE(stopped) << scm.state();
  if (!stopped) {
    // The stop is held: end the service so that its client, and this test, can end.
    HANDLE held = OpenProcess(PROCESS_TERMINATE, FALSE, scm.process_id());
    if (held != nullptr) {
      TerminateProcess(held, 1);
      CloseHandle(held);
    }
  }
  served.join();
  EXPECT_EQ(scm.status().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  // A second stop finds it stopped, and it stays so.
  DWORD refused = 0;
  EXPECT_FALSE(scm.control(SERVICE_STOP, [&](SC_HANDLE s) {
    BOOL ok = stop(s);
    refused = GetLastError();
    return ok;
  }));
  EXPECT_EQ(refused, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(scm.state(), static_cast<DWORD>(SERVICE_STOPPED));

  auto removed = run_program(helper + "uninstall", "", "set NO_COLOR=1&& ");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(
      removed.out.ends_with(" veltro_helper_svc::service: uninstalled service=VeltroHelper\n"
                            "Uninstalled service 'VeltroHelper'.\n"))
      << removed.out;
  auto gone = run_program(helper + "uninstall");
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err.rfind("Error: open service\n\nCaused by:\n    0: ", 0), 0u) << gone.err;
}

TEST(WintunLoader, LoadsTheLibraryBesideTheProgramAndNowhereElse) {
  auto program_dir = testing::fresh_temp_dir("veltro-probe");
  auto other_dir = testing::fresh_temp_dir("veltro-elsewhere");
  fs::copy_file(kProbe, program_dir / "probe.exe");
  fs::copy_file(kStandin, other_dir / "wintun.dll");

  // A wintun.dll in the current folder and on PATH is never loaded.
  auto stray = run_program("cd /d " + other_dir.string() + " && set PATH=" + other_dir.string() +
                           ";%PATH% && " + (program_dir / "probe.exe").string());
  EXPECT_EQ(stray.exit_code, 1);
  EXPECT_EQ(stray.out.rfind("load wintun.dll: ", 0), 0u) << stray.out;

  // The one beside the program is: its adapter creation fails with its own code.
  fs::copy_file(kStandin, program_dir / "wintun.dll");
  auto beside =
      run_program("cd /d " + other_dir.string() + " && " + (program_dir / "probe.exe").string());
  EXPECT_EQ(beside.exit_code, 1);
  EXPECT_EQ(beside.out.rfind("create adapter: ", 0), 0u) << beside.out;
  EXPECT_NE(beside.out.find("(os error 536932365)"), std::string::npos) << beside.out;

  std::error_code ignored;
  fs::remove_all(program_dir, ignored);
  fs::remove_all(other_dir, ignored);
}

}  // namespace
}  // namespace veltro::helper
