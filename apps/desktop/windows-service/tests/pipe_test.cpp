// The helper's server over a real Unix socket, with the test client as the peer.
#include "veltro/helper/pipe.h"

#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_adapter.h"
#include "log_capture.h"
#include "run_program.h"
#include "simulated_host.h"
#include "socket_folder.h"

namespace veltro::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_program;

// The test client under the served name, beside this test program (the helper's folder here).
const fs::path kBesideClient = VELTRO_VELTRO_EXE_PATH;
const fs::path kClient = VELTRO_HELPER_CLIENT_PATH;
const fs::path kHelper = VELTRO_HELPER_SVC_PATH;

// How long a test waits for an event that must come: only a hang takes this long.
constexpr auto kHang = 60s;

const std::string kPing = R"({"op":"ping"})";
const std::string kPong = R"({"status":"pong","helper_version":"0.1.0"})";

// A group id that no group on this machine has: the socket's group in these tests, so that no
// group is ever added to the machine. A decimal id is taken as it stands.
std::string unused_group() {
  static const std::string group = [] {
    gid_t gid = 61000;
    while (::getgrgid(gid) != nullptr) ++gid;
    return std::to_string(gid);
  }();
  return group;
}

bool running_as_root() {
  return ::geteuid() == 0;
}

// The prefix that runs a command as nobody, with no supplementary group or with only `group`.
std::string as_nobody(const std::string& group = {}) {
  return "setpriv --reuid=65534 --regid=65534 " +
         (group.empty() ? std::string("--clear-groups ") : "--groups=" + group + " ");
}

// Why a test cannot run programs as nobody here, or nothing when it can.
std::optional<std::string> nobody_cannot_run(const fs::path& program) {
  if (!running_as_root()) return "needs root to run programs as another user";
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) return "no setpriv";
  if (std::system((as_nobody() + "test -x " + program.string()).c_str()) != 0) {
    return "nobody cannot reach " + program.string();
  }
  return std::nullopt;
}

// The client expects the helper to run as root; a test run by another user runs its helpers as
// that user.
std::string server_user_option() {
  return running_as_root() ? "" : " --server-user " + std::to_string(::geteuid());
}

// A program started through the shell in the background, its standard output and error in one
// file; the test ends it.
class Background {
 public:
  Background(const std::string& command, const fs::path& dir, const std::string& input = {}) {
    static int count = 0;
    const auto stem = dir / ("background-" + std::to_string(++count));
    out_ = stem.string() + ".out";
    const auto in = stem.string() + ".in";
    { std::ofstream(in, std::ios::binary) << input; }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string line = "exec " + command;
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return testing::read_file(out_); }

  // Waits until its output holds `text`, or it has ended without it.
  bool wait_for_output(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      siginfo_t info{};
      if (pid_ < 0 ||
          (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_)) {
        return output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits for it to end and leaves it uncollected: its process id still names it, and nothing
  // else can take that id, but it runs no program any more.
  void wait_for_end_uncollected() const {
    siginfo_t info{};
    if (pid_ > 0) ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// More requests than the socket holds: a client that reads no replies stalls the helper's write.
std::string requests_that_fill_the_socket() {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += kPing + "\n";
  return many;
}

struct ServerSetup {
  testing::SimulatedHost* host = nullptr;
  std::string group = unused_group();
  std::chrono::milliseconds reply_time_limit = kReplyTimeLimit;
};

class Server {
 public:
  // The running test's log, where a server's "listening" event shows that clients may come.
  inline static const LogCapture* capture = nullptr;

  explicit Server(fs::path socket, ServerSetup setup = {}) : socket_(std::move(socket)) {
    const auto before = listening_events();
    ServerOptions options;
    options.transport = platform_transport({socket_, setup.group});
    options.reply_time_limit = setup.reply_time_limit;
    auto* host = setup.host;
    options.make_state = [host] {
      auto tools = host ? host->tools() : HostTools::in_directory("/nonexistent");
      return std::make_shared<SharedHelperState>(tools, std::make_shared<FakeAdapterFactory>());
    };
    result_ = std::async(std::launch::async, [this, options = std::move(options)]() mutable {
      return run_pipe_server(stop_, std::move(options));
    });
    // Listening once it says so (or the server has already failed): the socket's file exists a
    // moment before the socket listens.
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < until) {
      if (listening_events() > before) {
        listening_ = true;
        break;
      }
      if (result_.wait_for(10ms) == std::future_status::ready) break;
    }
  }
  ~Server() {
    stop_->store(true);
    if (result_.valid()) result_.wait();
  }

  void stop() { stop_->store(true); }
  bool ended_within(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  Result<void> result() { return result_.get(); }
  const fs::path& socket() const { return socket_; }
  // Whether it came to listen.
  bool listening() const { return listening_; }

 private:
  std::size_t listening_events() const {
    std::size_t count = 0;
    for (const auto& e : capture->events()) {
      count += e.message == "named-pipe server listening" &&
               e.fields == std::vector<log::Field>{{"pipe", socket_.string()}};
    }
    return count;
  }

  fs::path socket_;
  bool listening_ = false;
  StopFlag stop_ = make_stop_flag();
  std::future<Result<void>> result_;
};

// Puts the test client beside this program as Veltro.exe. Tests run side by side: a copy that is
// already there is kept, since replacing it under a running client would turn that client's image
// into a deleted file, which the peer check rightly refuses. A new copy arrives whole, by link.
void place_beside_client() {
  std::error_code error;
  if (fs::exists(kBesideClient) &&
      testing::read_file(kBesideClient) == testing::read_file(kClient)) {
    return;
  }
  auto part = kBesideClient;
  part += "." + std::to_string(::getpid());
  fs::copy_file(kClient, part, fs::copy_options::overwrite_existing);
  fs::create_hard_link(part, kBesideClient, error);
  if (error == std::errc::file_exists) fs::rename(part, kBesideClient);  // an older build's copy
  fs::remove(part, error);
}

class PipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_temp_dir("veltro-pipe");
    place_beside_client();
    Server::capture = &capture;
  }
  void TearDown() override {
    Server::capture = nullptr;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string client(const fs::path& program, const std::string& input,
                     const std::string& options = {}) {
    // Quoted: one of the programs has a backslash in its name.
    auto run = run_program("'" + program.string() + "' --socket " + (dir / "h.sock").string() +
                               server_user_option() + " " + options,
                           input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  std::string client(const std::string& input) { return client(kBesideClient, input); }
  // A client that the server is meant to let go, ended should it never do so, but only once a
  // hang is the one thing that can have kept it.
  testing::ProgramRun bounded_client(const std::string& input, const std::string& options) {
    return run_program("timeout " + std::to_string(kHang.count()) + " " + kBesideClient.string() +
                           " --socket " + (dir / "h.sock").string() + server_user_option() + " " +
                           options,
                       input);
  }

  // Waits until an event with this message has been logged.
  bool wait_for_event(const std::string& message) const {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < until) {
      if (logged(message)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool logged(const std::string& message) const {
    for (const auto& e : capture.events()) {
      if (e.message == message) return true;
    }
    return false;
  }

  // Waits for a warning with this message.
  bool wait_for_warning(const std::string& message) const {
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < until) {
      const auto now = warnings();
      if (std::find(now.begin(), now.end(), message) != now.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::warn) out.push_back(e.message);
    }
    return out;
  }

  fs::path dir;
  LogCapture capture;
};

constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kOwnerAndGroup = kOwnerOnly | fs::perms::group_read | fs::perms::group_write;

TEST_F(PipeServer, AVerifiedClientIsServedAndLogged) {
  Server server(dir / "h.sock");
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
  auto events = capture.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "named-pipe server listening");
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{{"pipe", (dir / "h.sock").string()}}));
  EXPECT_EQ(events[1].message, "client connected (peer verified)");
  EXPECT_EQ(events[1].fields[0].value, fs::canonical(kBesideClient).string());
  EXPECT_TRUE(warnings().empty());
  // Root's socket is for root and the group; another user's run is for that user alone.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "h.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  if (running_as_root()) {
    EXPECT_EQ(fs::status(dir / "h.sock").permissions() & fs::perms::all, kOwnerAndGroup);
    EXPECT_EQ(std::to_string(info.st_gid), unused_group());
  } else {
    EXPECT_EQ(fs::status(dir / "h.sock").permissions() & fs::perms::all, kOwnerOnly);
  }
}

TEST_F(PipeServer, WithoutItsGroupRootsSocketIsRootsAloneAndTheLogSaysHowToGrantAccess) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  const std::string absent = "veltro-absent-" + std::to_string(::getpid());
  Server server(dir / "h.sock", {.group = absent});
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
  EXPECT_EQ(fs::status(dir / "h.sock").permissions() & fs::perms::all, kOwnerOnly);
  // Said as the socket is made, before it listens.
  auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO veltro_helper_svc::pipe: named-pipe server listening");
  EXPECT_EQ(lines[0], "INFO veltro_helper_svc::pipe: group " + absent +
                          " does not exist: only root may connect to " + (dir / "h.sock").string() +
                          "; to let a user connect, create the group and add the user (groupadd " +
                          absent + "; usermod -aG " + absent + " USER), then restart the helper");
}

// Who may open the socket is the boundary: root and the group's members. Everyone else is kept
// out by the socket's mode and, should the mode be looser, by the credentials the kernel recorded
// at connect, which no exec afterwards changes.
TEST_F(PipeServer, OnlyRootAndTheGroupsMembersAreServedWhateverImageTheyRun) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run clients as another user";
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  if (std::system((as_nobody() + "test -x " + kBesideClient.string()).c_str()) != 0) {
    GTEST_SKIP() << "nobody cannot reach " << kBesideClient;
  }
  Server server(dir / "h.sock");
  const std::string socket = " --socket " + (dir / "h.sock").string();
  const auto beside = kBesideClient.string();
  // The group's members, by a supplementary or the primary group, and root are served.
  for (const auto& prefix : {as_nobody(unused_group()), "setpriv --reuid=65534 --regid=" +
                                                            unused_group() + " --clear-groups "}) {
    auto member = run_program(prefix + beside + socket, kPing + "\n");
    EXPECT_EQ(member.out, kPong + "\n") << prefix << member.err;
  }
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
  // An outsider cannot even connect.
  auto outsider = run_program(as_nobody() + beside + socket, kPing + "\n");
  EXPECT_EQ(outsider.exit_code, 2);
  EXPECT_EQ(outsider.out, "");
  EXPECT_TRUE(warnings().empty());

  // With the socket open to all, the peer check keeps the outsider out, also when it connects as
  // another program and then becomes Veltro.exe beside the helper while it waits its turn.
  fs::permissions(dir / "h.sock", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
  const std::string rejected =
      "rejecting client: peer verification failed: uid 65534 may not "
      "connect (allowed: root and members of group " +
      unused_group() + ")";
  capture.clear();
  auto plain = run_program(as_nobody() + beside + socket, kPing + "\n");
  EXPECT_EQ(plain.out, "") << plain.err;
  EXPECT_EQ(warnings(), std::vector<std::string>{rejected});

  capture.clear();
  auto busy = std::async(std::launch::async, [&] {
    return client(kBesideClient, kPing + "\n", "--expect 1 --hold 600");
  });
  ASSERT_TRUE(wait_for_event("client connected (peer verified)"));
  auto trick =
      run_program(as_nobody() + kClient.string() + socket + " --then-exec " + beside, kPing + "\n");
  EXPECT_EQ(trick.out, "") << trick.err;
  EXPECT_EQ(busy.get(), kPong + "\n");
  EXPECT_EQ(warnings(), std::vector<std::string>{rejected});
}

// Only the very Veltro.exe beside the helper is served. Other spellings of the name are other
// files on this system, which someone who may add files to the helper's folder could have put
// there (the helper's own folder check keeps that someone out; this keeps the name fixed).
TEST_F(PipeServer, ClientsNotNamedVeltroExeBesideTheHelperGetNoByte) {
  const auto folder = kBesideClient.parent_path();
  auto elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(kClient, elsewhere / "Veltro.exe");
  fs::create_directories(dir / "Veltro.exe");
  fs::copy_file(kClient, dir / "Veltro.exe" / "client");
  // Second files in the helper's folder, each a copy of the client.
  const fs::path beside[] = {folder / "Veltro.exe.bak", folder / "VELTRO.EXE",
                             folder / "veltro.exe", folder / "x\\Veltro.exe"};
  for (const auto& file : beside)
    fs::copy_file(kClient, file, fs::copy_options::overwrite_existing);
  struct Case {
    fs::path program;
    std::string reason;
  };
  std::vector<Case> cases = {
      {kClient, "(expected Veltro.exe)"},
      {dir / "Veltro.exe" / "client", "(expected Veltro.exe)"},
      {elsewhere / "Veltro.exe", "(expected Veltro.exe beside the helper)"},
  };
  for (const auto& file : beside) cases.push_back({file, "(expected Veltro.exe)"});
  Server server(dir / "h.sock");
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(client(c.program, kPing + "\n"), "") << c.program;
    ASSERT_EQ(warnings().size(), 1u) << c.program;
    EXPECT_EQ(warnings()[0], "rejecting client: peer verification failed: unexpected peer image '" +
                                 fs::canonical(c.program).string() + "' " + c.reason);
  }
  // The server goes on serving after each rejection, the very Veltro.exe only.
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
  for (const auto& file : beside) fs::remove(file);
}

// Any user may make a mount namespace of their own and mount a folder over the helper's there;
// /proc then shows their image under the helper's folder. The file is not the helper's neighbour.
TEST_F(PipeServer, AFolderMountedOverTheHelpersByAnotherNamespaceIsNotBesideIt) {
  if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here";
  }
  auto elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(kClient, elsewhere / "Veltro.exe");
  const auto folder = fs::canonical(kBesideClient.parent_path());
  Server server(dir / "h.sock");
  auto run = run_program("unshare -Urm sh -c 'mount --bind " + elsewhere.string() + " " +
                             folder.string() + " && exec " + (folder / "Veltro.exe").string() +
                             " --socket " + (dir / "h.sock").string() + "'",
                         kPing + "\n");
  EXPECT_EQ(run.out, "") << run.err;
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "rejecting client: peer verification failed: unexpected peer image '" +
                               (folder / "Veltro.exe").string() +
                               "' (expected Veltro.exe beside the helper)");
  // The real neighbour is still served.
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
}

// A peer whose process the helper cannot look at is refused, and the warning says why.
TEST_F(PipeServer, APeerWhoseProgramCannotBeReadIsRefusedWithTheReason) {
  const auto socket = (dir / "h.sock").string();
  Server server(dir / "h.sock");
  ASSERT_TRUE(server.listening());
  // A client that ended while it waited for its turn: the kernel recorded its process at connect,
  // and that process now runs no program. A served client that waits for a second reply holds the
  // helper until the test lets it go.
  Background served(
      kBesideClient.string() + " --socket " + socket + " --expect 2" + server_user_option(), dir,
      kPing + "\n");
  ASSERT_TRUE(wait_for_event("client connected (peer verified)"));
  Background ended(kClient.string() + " --socket " + socket + " --expect 0" + server_user_option(),
                   dir);
  ended.wait_for_end_uncollected();
  served.stop();
  EXPECT_TRUE(wait_for_warning("rejecting client: peer verification failed: readlink(/proc/" +
                               std::to_string(ended.pid()) +
                               "/exe) failed: No such file or directory (os error 2)"))
      << ::testing::PrintToString(warnings());
  ended.stop();

  // A client outside the helper's pid namespace: its credentials name no process the helper can
  // see. The helper runs in a pid namespace of its own for this.
  if (!running_as_root() ||
      std::system("unshare --pid --fork --kill-child --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot run the helper in a pid namespace of its own here";
  }
  const auto inner = (dir / "inner.sock").string();
  Background helper("env NO_COLOR=1 VELTRO_HELPER_SOCKET=" + inner +
                        " unshare --pid --fork --kill-child --mount-proc " + kHelper.string() +
                        " console",
                    dir);
  ASSERT_TRUE(helper.wait_for_output("named-pipe server listening")) << helper.output();
  auto outside = run_program(kBesideClient.string() + " --socket " + inner, kPing + "\n");
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(outside.out, "");
  EXPECT_TRUE(helper.wait_for_output(
      "veltro_helper_svc::pipe: rejecting client: peer verification failed: SO_PEERCRED names no "
      "process for uid 0: the client runs outside the helper's pid namespace\n"))
      << helper.output();
}

// A program started beside the server (a host command of the helper's, a client here) holds none
// of the server's sockets: one that held the listening socket could take the helper's clients,
// and one that held a client's connection would keep it open after the helper let it go.
TEST_F(PipeServer, NoProgramStartedBesideTheServerHoldsItsSockets) {
  const auto socket = (dir / "h.sock").string();
  Server server(dir / "h.sock");
  ASSERT_TRUE(server.listening());
  const auto sockets_of = [](const std::string& process) {
    std::set<std::string> sockets;
    for (const auto& fd : fs::directory_iterator("/proc/" + process + "/fd")) {
      std::error_code error;
      auto target = fs::read_symlink(fd.path(), error).string();
      if (target.starts_with("socket:")) sockets.insert(std::move(target));
    }
    return sockets;
  };
  // One client served and held, one started while it is: a program inherits what it is given
  // when it starts, so either would hold what the server had then.
  Background served(
      kBesideClient.string() + " --socket " + socket + " --expect 2" + server_user_option(), dir,
      kPing + "\n");
  ASSERT_TRUE(wait_for_event("client connected (peer verified)"));
  Background waiting(
      kBesideClient.string() + " --socket " + socket + " --expect 1" + server_user_option(), dir,
      kPing + "\n");
  const auto servers = sockets_of("self");
  ASSERT_GE(servers.size(), 2u);  // listening, and the served client's connection
  for (const auto* program : {&served, &waiting}) {
    for (const auto& held : sockets_of(std::to_string(program->pid()))) {
      EXPECT_EQ(servers.count(held), 0u) << held;
    }
  }
}

// Whoever holds the socket's name answers the client, which would hand them every request. The
// client reads who made the socket listen and sends nothing unless that is root, or the user it
// is told to expect.
TEST_F(PipeServer, TheClientSendsNothingToAServerRunByAnotherUser) {
  // A server of this test's own, run by this test's user, that keeps whatever it receives.
  asio::io_context io;
  asio::local::stream_protocol::acceptor own(io);
  own.open();
  own.bind({(dir / "own.sock").string()});
  own.listen();
  const std::string other = std::to_string(::geteuid() + 1);
  auto refused =
      run_program(kBesideClient.string() + " --socket " + (dir / "own.sock").string() +
                      " --expect 0 --server-user " + other,
                  R"({"op":"authorize","scope":{"system_tunnel":true,"kill_switch":true,)"
                  R"("system_dns":true}})"
                  "\n");
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, (dir / "own.sock").string() + ": the socket's server (process " +
                             std::to_string(::getpid()) + ") runs as uid " +
                             std::to_string(::geteuid()) + ", not as uid " + other +
                             ": refusing it\n");
  // The client connected, and closed without a byte.
  asio::local::stream_protocol::socket accepted(io);
  std::error_code error;
  own.non_blocking(true);
  own.accept(accepted, error);
  ASSERT_FALSE(error) << error.message();
  char byte = 0;
  EXPECT_EQ(::recv(accepted.native_handle(), &byte, 1, 0), 0);
  EXPECT_EQ(run_program(kBesideClient.string() + " --socket x --server-user root", "").exit_code,
            64);

  // A helper run by nobody: root's client and nobody's own are refused, as nobody's client that
  // is told to expect nobody is served. The authorisation the refused clients asked for never
  // arrived.
  if (auto why = nobody_cannot_run(kHelper)) GTEST_SKIP() << *why;
  const auto folder = dir / "nobody";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::permissions(folder, fs::perms::owner_all);
  const auto socket = (folder / "h.sock").string();
  Background helper("env NO_COLOR=1 VELTRO_HELPER_SOCKET=" + socket + " " + as_nobody() +
                        kHelper.string() + " console",
                    dir);
  ASSERT_TRUE(helper.wait_for_output("named-pipe server listening")) << helper.output();
  const std::string authorize =
      R"({"op":"authorize","scope":{"system_tunnel":false,"kill_switch":true,"system_dns":false}})"
      "\n";
  const std::string refusal = socket + ": the socket's server (process " +
                              std::to_string(helper.pid()) +
                              ") runs as uid 65534, not as root (uid 0): refusing it\n";
  for (const auto& prefix : {std::string(), as_nobody()}) {
    auto run = run_program(prefix + kBesideClient.string() + " --socket " + socket, authorize);
    EXPECT_EQ(run.exit_code, 3) << prefix;
    EXPECT_EQ(run.out, "") << prefix;
    EXPECT_EQ(run.err, refusal) << prefix;
  }
  auto served = run_program(
      as_nobody() + kBesideClient.string() + " --socket " + socket + " --server-user 65534",
      kPing + "\n");
  EXPECT_EQ(served.out, kPong + "\n") << served.err;
  // One client at a time, in turn: the refused ones were done with before the last was served.
  const auto log = helper.output();
  EXPECT_EQ(log.find("scope authorized"), std::string::npos) << log;
  EXPECT_NE(log.find("veltro_helper_svc::pipe: rejecting client: peer verification failed: uid 0 "
                     "may not connect to a helper run as uid 65534, which cannot see what program "
                     "a root process runs\n"),
            std::string::npos)
      << log;
}

TEST_F(PipeServer, LineFraming) {
  const std::string malformed =
      R"({"status":"failed","message":"malformed request: expected ident at line 1 column 2"})";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"CRLF", kPing + "\r\n", kPong + "\n"},
      {"blank lines get no reply", "\n   \r\n\t\n" + kPing + "\n\n", kPong + "\n"},
      {"two requests in one write", kPing + "\n" + kPing + "\n", kPong + "\n" + kPong + "\n"},
      {"a final line without a line feed", kPing + "\n" + kPing, kPong + "\n" + kPong + "\n"},
      {"malformed, then good", "nonsense\n" + kPing + "\n", malformed + "\n" + kPong + "\n"},
      {"Unicode blanks trimmed", "\xE2\x80\x83" + kPing + "\xC2\xA0\n", kPong + "\n"},
  };
  Server server(dir / "h.sock");
  for (const auto& c : cases) EXPECT_EQ(client(c.input), c.output) << c.name;
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PipeServer, AnOverlongLineIsRefusedAndTheConnectionClosed) {
  Server server(dir / "h.sock");
  // Within the bound: served (the parser answers, the line is held whole).
  std::string padded = R"({"op":"ping","pad":")" + std::string(kMaxRequestLine - 30, 'x') + "\"}";
  ASSERT_LE(padded.size(), kMaxRequestLine);
  EXPECT_EQ(client(padded + "\n"), kPong + "\n");
  // Past it: one failed response, nothing after it is read.
  std::string huge(kMaxRequestLine + 1, ' ');
  EXPECT_EQ(client(huge + "\n" + kPing + "\n"),
            R"({"status":"failed","message":"malformed request: request line too long"})"
            "\n");
  EXPECT_EQ(client(std::string(4 * kMaxRequestLine, 'x')),
            R"({"status":"failed","message":"malformed request: request line too long"})"
            "\n");
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
}

TEST_F(PipeServer, InvalidUtf8EndsTheConnection) {
  Server server(dir / "h.sock");
  EXPECT_EQ(client(kPing + "\n\xC3\x28\n" + kPing + "\n"), kPong + "\n");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "connection ended with error: stream did not contain valid UTF-8"}));
}

TEST_F(PipeServer, AuthorisationOutlivesTheConnection) {
  testing::SimulatedHost host;
  Server server(dir / "h.sock", {.host = &host});
  const std::string start =
      R"({"op":"start_tunnel","scope":{"system_tunnel":false,"kill_switch":true,"system_dns":false},)"
      R"("params":{"session_token":"t","assigned_ip":"10.8.0.2","gateway_ip":"198.51.100.7",)"
      R"("prefix_len":24,"mtu":1400,"dns_servers":[],"search_domains":[],"routes":[],)"
      R"("excluded_routes":[]}})";
  EXPECT_EQ(
      client(start + "\n"),
      R"({"status":"unauthorized","missing":{"system_tunnel":false,"kill_switch":true,"system_dns":false}})"
      "\n");
  client(
      R"({"op":"authorize","scope":{"system_tunnel":false,"kill_switch":true,"system_dns":false}})"
      "\n");
  EXPECT_EQ(
      client(start + "\n"),
      R"({"status":"ok","applied":{"system_tunnel":false,"kill_switch":true,"system_dns":false}})"
      "\n");
}

// The stop flag is read every round of the wait for a client (half a second), so an idle server
// ends without a client coming. How soon is the machine's matter; that it ends is the server's.
TEST_F(PipeServer, StopWhileIdleEndsTheServerWithoutAClient) {
  Server server(dir / "h.sock");
  ASSERT_FALSE(server.ended_within(50ms));
  server.stop();
  ASSERT_TRUE(server.ended_within(kHang));
  EXPECT_TRUE(server.result());
  EXPECT_FALSE(fs::exists(dir / "h.sock"));
}

// A client never holds a stop: neither one that stays silent after its request, waiting for a reply
// that never comes, nor one that reads no replies (its requests fill the socket until the helper's
// write cannot go on). Either would keep the server for as long as the client stays, and neither
// leaves of its own accord.
TEST_F(PipeServer, AStopEndsTheServerWhatEverTheConnectedClientDoes) {
  const std::string authorize =
      R"({"op":"authorize","scope":{"system_tunnel":false,"kill_switch":false,"system_dns":false}})"
      "\n";
  const std::string authorized =
      R"({"status":"ok","applied":{"system_tunnel":false,"kill_switch":false,"system_dns":false}})"
      "\n";
  struct Case {
    const char* name;
    std::string input;
    std::string options;
  };
  const Case cases[] = {
      {"silent after its request", authorize, "--expect 2"},
      {"reads no replies", authorize + requests_that_fill_the_socket(), "--expect 1"},
  };
  for (const auto& c : cases) {
    capture.clear();
    Server server(dir / "h.sock");
    auto served =
        std::async(std::launch::async, [&] { return bounded_client(c.input, c.options); });
    // Connected and served: its first request is answered.
    ASSERT_TRUE(wait_for_event("scope authorized")) << c.name;
    server.stop();
    EXPECT_TRUE(server.ended_within(kHang)) << c.name;
    EXPECT_TRUE(server.result()) << c.name;
    EXPECT_EQ(served.get().out.substr(0, authorized.size()), authorized) << c.name;
    EXPECT_TRUE(warnings().empty()) << c.name;
  }
}

TEST_F(PipeServer, AClientThatTakesNoReplyWithinTheLimitIsDroppedWithAWarning) {
  Server server(dir / "h.sock", {.reply_time_limit = 200ms});
  bounded_client(requests_that_fill_the_socket(), "--expect 1");
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "connection ended with error: the client took no reply for 200 ms"});
  // The server goes on.
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
}

// A reset is a failed read, not an end: the line cut short by it is never dispatched.
TEST_F(PipeServer, APartialLineBeforeAResetIsNotDispatchedAndTheResetIsLogged) {
  testing::SimulatedHost host;
  Server server(dir / "h.sock", {.host = &host});
  const std::string scope = R"({"system_tunnel":false,"kill_switch":true,"system_dns":false})";
  EXPECT_EQ(client(kBesideClient, kPing + "\n" + R"({"op":"authorize","scope":)" + scope + "}",
                   "--close-unread"),
            "");
  EXPECT_TRUE(
      wait_for_warning("connection ended with error: read request: Connection reset by peer"));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "connection ended with error: read request: Connection reset by peer"});
  EXPECT_EQ(client(R"({"op":"start_tunnel","scope":)" + scope +
                   R"(,"params":{"session_token":"t","assigned_ip":"10.8.0.2",)"
                   R"("gateway_ip":"198.51.100.7","prefix_len":24,"mtu":1400,"dns_servers":[],)"
                   R"("search_domains":[],"routes":[],"excluded_routes":[]}})"
                   "\n"),
            R"({"status":"unauthorized","missing":)" + scope + "}\n");
}

TEST_F(PipeServer, AStopFlagSetBeforeStartEndsAtOnceAfterListening) {
  ServerOptions options;
  options.transport = platform_transport({dir / "h.sock", unused_group()});
  options.make_state = [] {
    return std::make_shared<SharedHelperState>(HostTools(), std::make_shared<FakeAdapterFactory>());
  };
  auto stop = make_stop_flag();
  stop->store(true);
  EXPECT_TRUE(run_pipe_server(stop, std::move(options)));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "named-pipe server listening");
  EXPECT_FALSE(fs::exists(dir / "h.sock"));
}

// Anyone who may add a name to the socket's folder may take the socket's name before the helper
// starts, and the helper's clients would then talk to them. Sticky keeps others from removing or
// renaming names that are not theirs, not from adding one: it makes a folder above acceptable,
// never the socket's own.
TEST_F(PipeServer, OnlyItsOwnerMayChangeTheSocketsFolderStickyOrNotWhileAStickyFolderAboveIsFine) {
  constexpr auto kPrivate = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
  constexpr auto kSticky = fs::perms::all | fs::perms::sticky_bit;
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::perms>> folders;  // made in this order
    fs::path socket;
    fs::path refused;  // empty: served
  };
  const Case cases[] = {
      {"open to all", {{dir / "open", fs::perms::all}}, dir / "open" / "h.sock", dir / "open"},
      {"open to all, sticky",
       {{dir / "sticky", kSticky}},
       dir / "sticky" / "h.sock",
       dir / "sticky"},
      {"its group may write",
       {{dir / "group", kPrivate | fs::perms::group_write}},
       dir / "group" / "h.sock",
       dir / "group"},
      {"a private folder in a sticky one",
       {{dir / "shared", kSticky}, {dir / "shared" / "private", kPrivate}},
       dir / "shared" / "private" / "h.sock",
       {}},
      {"a folder the helper makes in a sticky one",
       {{dir / "shared2", kSticky}},
       dir / "shared2" / "made" / "h.sock",
       {}},
  };
  for (const auto& c : cases) {
    for (const auto& [folder, perms] : c.folders) {
      fs::create_directory(folder);
      fs::permissions(folder, perms);
    }
    capture.clear();
    Server server(c.socket);
    if (c.refused.empty()) {
      ASSERT_TRUE(server.listening()) << c.name;
      auto run = run_program(
          kBesideClient.string() + " --socket " + c.socket.string() + server_user_option(),
          kPing + "\n");
      EXPECT_EQ(run.out, kPong + "\n") << c.name << ": " << run.err;
      continue;
    }
    ASSERT_TRUE(server.ended_within(kHang)) << c.name;
    auto result = server.result();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain(), "create pipe instance " + c.socket.string() + ": " +
                                          c.refused.string() +
                                          " is not a folder that only its owner may change")
        << c.name;
    // Refused before anything is made, and never reported as listening.
    EXPECT_TRUE(fs::is_empty(c.refused)) << c.name;
    EXPECT_FALSE(logged("named-pipe server listening")) << c.name;
  }
}

// The address is the socket's name in the walked folder, so every path that a socket address
// holds binds; a longer one is refused on its text before anything is made. The folder's path is
// short and the name long: a path through the folder's descriptor (/proc/self/fd/N/name) would not
// fit where the path itself does.
TEST_F(PipeServer, TheLongestPathASocketAddressHoldsIsServedALongerOneRefusedWithTheLimit) {
  std::string made = "/tmp/vtXXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path folder = made;
  constexpr std::size_t kLongest = sizeof(sockaddr_un{}.sun_path) - 1;
  const std::string longest = made + "/" + std::string(kLongest - made.size() - 1, 's');
  ASSERT_EQ(longest.size(), kLongest);
  {
    Server server(longest);
    ASSERT_TRUE(server.listening());
    auto run = run_program(kBesideClient.string() + " --socket " + longest + server_user_option(),
                           kPing + "\n");
    EXPECT_EQ(run.out, kPong + "\n") << run.err;
  }
  const std::string longer = made + "/new/" + std::string(kLongest - made.size() - 4, 's');
  ASSERT_EQ(longer.size(), kLongest + 1);
  capture.clear();
  Server server(longer);
  ASSERT_TRUE(server.ended_within(kHang));
  auto result = server.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "create pipe instance " + longer + ": socket path '" + longer +
                                        "' is 108 bytes long: a socket address holds at most 107");
  EXPECT_FALSE(fs::exists(folder / "new"));
  EXPECT_FALSE(logged("named-pipe server listening"));
  fs::remove_all(folder);
}

// Each step that makes the socket names itself in the error; a failure after the bind leaves no
// socket behind.
TEST_F(PipeServer, EachStepThatMakesTheSocketIsNamedWhenItFails) {
  const auto folder = dir / "run";
  const auto socket = folder / "h.sock";
  const auto remove_folder = [&] { fs::remove(folder); };
  const auto remove_socket = [&] { fs::remove(socket); };
  const gid_t own_group = ::getegid();
  struct Case {
    std::optional<gid_t> group;
    BindHooks hooks;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, {.after_walk = remove_folder}, "bind: No such file or directory (os error 2)"},
      {own_group,
       {.after_bind = remove_socket},
       "chown to group " + std::to_string(own_group) + ": No such file or directory (os error 2)"},
      {std::nullopt,
       {.after_bind = remove_socket},
       "chmod 0600: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto bound = bind_owned_socket(io, socket.string(), c.group, c.hooks);
    ASSERT_FALSE(bound) << c.error;
    EXPECT_EQ(bound.error().chain(), c.error);
    EXPECT_FALSE(fs::exists(socket)) << c.error;
  }
}

// A helper placed in "/" has "/" for its folder, which is walked as any other.
TEST(SocketFolder, TheRootFolderIsWalkedLikeAnyOther) {
  auto parts = split_checked_path("/", "the helper's folder");
  ASSERT_TRUE(parts) << parts.error().chain();
  EXPECT_TRUE(parts->empty());
  auto opened = open_owned_folder(*parts, {});
  ASSERT_TRUE(opened) << opened.error().chain();
  struct stat walked {};
  struct stat root {};
  ASSERT_EQ(::fstat(opened->get(), &walked), 0);
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_EQ(walked.st_dev, root.st_dev);
  EXPECT_EQ(walked.st_ino, root.st_ino);
}

// Every folder on the way is checked without following anything: a link could be turned to
// another folder, and an ancestor that others may change could have the folder swapped.
TEST_F(PipeServer, ASocketFolderReachedThroughALinkOrUnderAnAncestorOthersMayChangeIsRefused) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directories(dir / "shared" / "private");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_all |
                                      fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    fs::path socket;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "link" / "h.sock", (dir / "link").string() + " is a symbolic link"},
      {dir / "link" / "new" / "h.sock", (dir / "link").string() + " is a symbolic link"},
      {dir / "shared" / "private" / "h.sock",
       (dir / "shared").string() + " is not a folder that only its owner may change"},
  };
  for (const auto& c : cases) {
    Server server(c.socket);
    ASSERT_TRUE(server.ended_within(kHang)) << c.socket;
    auto result = server.result();
    ASSERT_FALSE(result) << c.socket;
    EXPECT_EQ(result.error().chain(), "create pipe instance " + c.socket.string() + ": " + c.cause);
  }
  EXPECT_FALSE(fs::exists(dir / "real" / "h.sock"));
  EXPECT_FALSE(fs::exists(dir / "real" / "new"));
}

// The walk reads a path one name at a time; the kernel reads "link/.." as the parent of the
// link's target. A path whose text the two could read differently is refused on its text,
// before any folder is made or any socket bound.
TEST_F(PipeServer, SocketPathsWithDotsEmptyPartsOrNoRootAreRefusedBeforeAnythingIsMade) {
  // Another user's open folder, reached by a link under a folder of ours.
  fs::create_directories(dir / "other");
  fs::permissions(dir / "other", fs::perms::all);
  if (running_as_root()) {
    ASSERT_EQ(::chown((dir / "other").c_str(), 61234, 61234), 0);
  }
  fs::create_directories(dir / "t");
  fs::create_directory_symlink(dir / "other", dir / "t" / "lnk");
  const std::string relative = "veltro-relative-" + std::to_string(::getpid());
  const std::string base = dir.string();
  struct Case {
    std::string path;
    std::string refusal;
  };
  const Case cases[] = {
      {base + "/t/lnk/../h.sock", "has a '..' component"},
      {base + "/t/../new/h.sock", "has a '..' component"},
      {base + "/./new/h.sock", "has a '.' component"},
      {base + "//new/h.sock", "has an empty component"},
      {base + "/new/", "has an empty component"},
      {relative + "/h.sock", "is not absolute"},
      {"/", "names no socket"},
  };
  for (const auto& c : cases) {
    Server server(c.path);
    ASSERT_TRUE(server.ended_within(kHang)) << c.path;
    auto result = server.result();
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().chain(),
              "create pipe instance " + c.path + ": socket path '" + c.path + "' " + c.refusal);
  }
  EXPECT_TRUE(fs::is_empty(dir / "other"));
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists(relative));
  EXPECT_FALSE(fs::exists("/" + relative));
}

// The socket is made in the folder that was walked, by its descriptor: a folder moved away after
// the walk and a link put in its place lead the bind nowhere else.
TEST_F(PipeServer, TheSocketIsMadeInTheWalkedFolderWhateverStandsAtItsPathAfterwards) {
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "other");
  fs::permissions(dir / "other", fs::perms::all);
  if (running_as_root()) {
    ASSERT_EQ(::chown((dir / "other").c_str(), 61234, 61234), 0);
  }
  asio::io_context io;
  auto bound =
      bind_owned_socket(io, (dir / "run" / "h.sock").string(), std::nullopt, {.after_walk = [&] {
                          fs::rename(dir / "run", dir / "walked");
                          fs::create_directory_symlink(dir / "other", dir / "run");
                        }});
  ASSERT_TRUE(bound) << bound.error().chain();
  EXPECT_TRUE(fs::is_empty(dir / "other"));
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(dir / "walked" / "h.sock")));
  EXPECT_EQ(fs::symlink_status(dir / "walked" / "h.sock").permissions() & fs::perms::all,
            kOwnerOnly);
}

// A service manager may start the helper with a strict umask; the folder it makes must still let
// the socket's group reach the socket.
TEST_F(PipeServer, TheSocketFolderIsMadeOpenToAllWhateverTheUmask) {
  const mode_t old = ::umask(077);
  {
    Server server(dir / "run" / "h.sock");
    ::umask(old);
    ASSERT_FALSE(server.ended_within(50ms));
    EXPECT_EQ(fs::status(dir / "run").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(fs::status(dir / "run" / "h.sock").permissions() & fs::perms::all,
              running_as_root() ? kOwnerAndGroup : kOwnerOnly);
  }
  ::umask(old);
}

TEST_F(PipeServer, ASecondServerOnTheSamePathFailsAndAStaleSocketIsReplaced) {
  {
    Server first(dir / "h.sock");
    Server second(dir / "h.sock");
    ASSERT_TRUE(second.ended_within(kHang));
    auto result = second.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "create pipe instance " + (dir / "h.sock").string() +
                                          ": Address already in use (os error 98)");
    EXPECT_EQ(client(kPing + "\n"), kPong + "\n");  // the first one still serves
  }
  // A first server busy with a client, its backlog full of waiting ones: the second one's check
  // for a listener must not wait for a place in that queue. The busy client waits for a second
  // reply that never comes, so no place frees up until the first server stops: a check that waited
  // would wait for good.
  {
    capture.clear();
    Server first(dir / "h.sock");
    auto busy =
        std::async(std::launch::async, [&] { return bounded_client(kPing + "\n", "--expect 2"); });
    ASSERT_TRUE(wait_for_event("client connected (peer verified)"));
    std::vector<int> waiting;
    while (waiting.size() < 16) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, (dir / "h.sock").c_str());
      const bool queued = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      waiting.push_back(fd);
      if (!queued) break;
    }
    Server second(dir / "h.sock");
    const bool failed = second.ended_within(kHang);
    for (int fd : waiting) ::close(fd);
    ASSERT_TRUE(failed);
    auto result = second.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "create pipe instance " + (dir / "h.sock").string() +
                                          ": Address already in use (os error 98)");
    first.stop();  // lets the busy client go
    const auto served = busy.get();
    EXPECT_EQ(served.exit_code, 0) << served.err;
    EXPECT_EQ(served.out, kPong + "\n");
  }
  // A socket file nobody listens on is what a crashed run leaves: replaced.
  {
    asio::io_context io;
    asio::local::stream_protocol::acceptor stale(io);
    stale.open();
    stale.bind({(dir / "h.sock").string()});
  }
  ASSERT_TRUE(fs::exists(dir / "h.sock"));
  Server server(dir / "h.sock");
  EXPECT_EQ(client(kPing + "\n"), kPong + "\n");
}

}  // namespace
}  // namespace veltro::helper
