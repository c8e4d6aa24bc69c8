// The helper's server over a real Unix socket, with the test client as the peer.
#include "veltro/helper/pipe.h"

#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  explicit Server(fs::path socket, ServerSetup setup = {}) : socket_(std::move(socket)) {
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
    // Listening once the socket exists (or the server has already failed).
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) {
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

 private:
  fs::path socket_;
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
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string client(const fs::path& program, const std::string& input,
                     const std::string& options = {}) {
    // Quoted: one of the programs has a backslash in its name.
    auto run = run_program(
        "'" + program.string() + "' --socket " + (dir / "h.sock").string() + " " + options, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  std::string client(const std::string& input) { return client(kBesideClient, input); }
  // A client that the server is meant to let go, ended after a while should it never do so.
  testing::ProgramRun bounded_client(const std::string& input, const std::string& options) {
    return run_program("timeout 5 " + kBesideClient.string() + " --socket " +
                           (dir / "h.sock").string() + " " + options,
                       input);
  }

  // Waits (a few seconds at most) until an event with this message has been logged.
  bool wait_for_event(const std::string& message) const {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& e : capture.events()) {
        if (e.message == message) return true;
      }
      std::this_thread::sleep_for(5ms);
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
  auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO veltro_helper_svc::pipe: group " + absent +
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

TEST_F(PipeServer, StopWhileIdleEndsWithinAboutHalfASecond) {
  Server server(dir / "h.sock");
  ASSERT_FALSE(server.ended_within(50ms));
  auto asked = std::chrono::steady_clock::now();
  server.stop();
  ASSERT_TRUE(server.ended_within(1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
  EXPECT_TRUE(server.result());
  EXPECT_FALSE(fs::exists(dir / "h.sock"));
}

// A client never holds a stop: neither one that stays silent after its request nor one that
// reads no replies (its requests fill the socket until the helper's write cannot go on).
TEST_F(PipeServer, AStopEndsTheServerPromptlyWhatEverTheConnectedClientDoes) {
  struct Case {
    const char* name;
    std::string input;
    std::string options;
  };
  const Case cases[] = {
      {"silent after its request", kPing + "\n", "--expect 2 --hold 1500"},
      {"reads no replies", requests_that_fill_the_socket(), "--expect 1"},
  };
  for (const auto& c : cases) {
    capture.clear();
    Server server(dir / "h.sock");
    auto served =
        std::async(std::launch::async, [&] { return bounded_client(c.input, c.options); });
    // Connected and served; the request is answered.
    ASSERT_TRUE(wait_for_event("client connected (peer verified)")) << c.name;
    std::this_thread::sleep_for(100ms);
    server.stop();
    EXPECT_TRUE(server.ended_within(1200ms)) << c.name;
    EXPECT_TRUE(server.result()) << c.name;
    EXPECT_EQ(served.get().out.substr(0, kPong.size() + 1), kPong + "\n") << c.name;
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
  for (int i = 0; i < 200 && warnings().empty(); ++i) std::this_thread::sleep_for(5ms);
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
  options.transport = platform_transport({dir / "h.sock"});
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

TEST_F(PipeServer, AFolderThatOthersMayChangeIsRefusedUnlessSticky) {
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  Server open(dir / "open" / "h.sock");
  ASSERT_TRUE(open.ended_within(1000ms));
  auto result = open.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "create pipe instance " + (dir / "open" / "h.sock").string() +
                                        ": " + (dir / "open").string() +
                                        " is not a folder that only its owner may change");
  fs::permissions(dir / "open", fs::perms::all | fs::perms::sticky_bit);
  Server sticky(dir / "open" / "h.sock");
  EXPECT_FALSE(sticky.ended_within(100ms));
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
    ASSERT_TRUE(server.ended_within(1000ms)) << c.socket;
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
  };
  for (const auto& c : cases) {
    Server server(c.path);
    ASSERT_TRUE(server.ended_within(1000ms)) << c.path;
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
  auto bound = bind_owned_socket(io, (dir / "run" / "h.sock").string(), std::nullopt, [&] {
    fs::rename(dir / "run", dir / "walked");
    fs::create_directory_symlink(dir / "other", dir / "run");
  });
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
    ASSERT_TRUE(second.ended_within(1000ms));
    auto result = second.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "create pipe instance " + (dir / "h.sock").string() +
                                          ": Address already in use (os error 98)");
    EXPECT_EQ(client(kPing + "\n"), kPong + "\n");  // the first one still serves
  }
  // A first server busy with a client, its backlog full of waiting ones: the second one's check
  // for a listener must not wait for a place in that queue.
  {
    capture.clear();
    Server first(dir / "h.sock");
    auto busy = std::async(std::launch::async, [&] {
      return client(kBesideClient, kPing + "\n", "--expect 1 --hold 1500");
    });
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
    // At once: the first server is busy for a while yet.
    const bool failed_in_time = second.ended_within(700ms);
    for (int fd : waiting) ::close(fd);
    ASSERT_TRUE(failed_in_time);
    auto result = second.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "create pipe instance " + (dir / "h.sock").string() +
                                          ": Address already in use (os error 98)");
    EXPECT_EQ(busy.get(), kPong + "\n");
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
