// veltro_helper_client: a small client of the helper's request protocol, for tests and for people
// (no part of either program). It sends its standard input to the helper in one write and prints
// every byte the helper sends back.
//
//   echo '{"op":"ping"}' | veltro_helper_client                      # Linux: default socket
//   echo '{"op":"ping"}' | veltro_helper_client --socket /tmp/h.sock
//   echo {"op":"ping"} | veltro_helper_client.exe                    # Windows: the helper's pipe
//
// The helper serves only a client named Veltro.exe beside it: copy this program there under that
// name to be served.
//
// It is the model of a client. On Windows it opens the pipe with GENERIC_READ | FILE_WRITE_DATA
// (the pipe grants interactive users no more; GENERIC_WRITE would include the right to create
// pipe instances and is refused), with an identification-level security quality of service (the
// server may learn who the client is but not act as the client), and before it sends anything it
// checks that the process serving the pipe runs as LocalSystem, as the helper's service does. On
// Linux, before it sends anything, it reads who made the socket listen (SO_PEERCRED) and goes on
// only when that is root, as the helper's service is: whoever else holds the socket's name is not
// the helper.
//
// Options:
//   --socket PATH  the Unix socket (default /run/veltro/helper.sock, or VELTRO_HELPER_SOCKET)
//   --pipe NAME    the named pipe (default \\.\pipe\io.veltro.app.helper)
//   --expect N     stop after N response lines (default on Windows: the number of non-blank input
//                  lines; on Linux the client ends its sending side and reads until the helper
//                  closes)
//   --hold MS      wait MS milliseconds after sending before anything else
//   --server-user ID   the user the server must run as, for a helper that a user runs: on Windows
//                      a SID (default S-1-5-18, LocalSystem), on Linux a uid in decimal (default
//                      0, root)
// Linux only, for tests of the helper's client check and its connection handling:
//   --then-exec PROGRAM  once connected, exec PROGRAM with the connection as --fd N and the other
//                        options: the connected process then runs another image
//   --fd N               use the connected socket N instead of connecting
//   --close-unread       after sending, close as soon as the first reply bytes arrive, without
//                        reading them (the helper's next read then fails with a reset)
// Exit codes: 0 connected (whatever the answers), 2 cannot connect, 3 the server is not the
// helper's (nothing was sent), 64 bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#endif

#include "pipe_server_check.h"

namespace {

struct Options {
  std::string address;
  long expect = -1;
  long hold_ms = 0;
  std::string then_exec;
  int fd = -1;
  bool close_unread = false;
  std::string server_user;
  unsigned long server_uid = 0;  // Linux: --server-user read as a uid
};

#ifndef _WIN32
// A uid in decimal digits alone, as --server-user takes it on Linux.
bool parse_uid(const std::string& text, unsigned long& uid) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return error == std::errc() && end == text.data() + text.size();
}
#endif

int usage() {
  std::fputs(
      "usage: veltro_helper_client [--socket PATH | --pipe NAME] [--expect N] [--hold MS]\n"
      "       [--then-exec PROGRAM] [--fd N] [--close-unread] [--server-user SID|UID]\n",
      stderr);
  return 64;
}

[[maybe_unused]] long count_lines(const std::string& input) {
  long lines = 0;
  bool blank = true;
  for (char c : input) {
    if (c == '\n') {
      if (!blank) ++lines;
      blank = true;
    } else if (c != ' ' && c != '\r' && c != '\t') {
      blank = false;
    }
  }
  return lines + (blank ? 0 : 1);
}

// Prints what arrives; stops after `expect` line feeds when that is not negative.
template <typename Read>
void relay(long expect, Read read) {
  char buffer[8192];
  long seen = 0;
  while (expect < 0 || seen < expect) {
    long n = read(buffer, sizeof buffer);
    if (n <= 0) break;
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    std::fflush(stdout);
    for (long i = 0; i < n; ++i) seen += buffer[i] == '\n';
  }
}

#ifdef _WIN32
// Who serves the pipe: its process, and the user of that process's token.
veltro::helper::PipeServerFacts server_facts(HANDLE pipe) {
  veltro::helper::PipeServerFacts facts;
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    facts.error = GetLastError();
    return facts;
  }
  facts.pid = pid;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  HANDLE token = nullptr;
  if (process == nullptr || !OpenProcessToken(process, TOKEN_QUERY, &token)) {
    facts.error = GetLastError();
    if (process != nullptr) CloseHandle(process);
    return facts;
  }
  std::vector<unsigned char> buffer(256);
  DWORD needed = 0;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(needed);
  }
  char* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &needed) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    facts.user = text;
    LocalFree(text);
  } else {
    facts.error = GetLastError();
  }
  CloseHandle(token);
  CloseHandle(process);
  return facts;
}

int run(const Options& options, const std::string& input) {
  std::wstring name;
  for (char c : options.address) name += static_cast<wchar_t>(static_cast<unsigned char>(c));
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 50; ++attempt) {
    pipe = CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    WaitNamedPipeW(name.c_str(), 200);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot connect to %s: error %lu\n", options.address.c_str(),
                 GetLastError());
    return 2;
  }
  const std::string expected =
      options.server_user.empty() ? veltro::helper::kLocalSystemSid : options.server_user;
  if (auto refused = veltro::helper::refuse_pipe_server(server_facts(pipe), expected)) {
    std::fprintf(stderr, "%s: %s\n", options.address.c_str(), refused->c_str());
    CloseHandle(pipe);
    return 3;
  }
  DWORD written = 0;
  if (!input.empty()) {
    WriteFile(pipe, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  }
  if (options.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.hold_ms));
  long expect = options.expect >= 0 ? options.expect : count_lines(input);
  relay(expect, [&](char* buffer, std::size_t size) -> long {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
    return static_cast<long>(got);
  });
  CloseHandle(pipe);
  return 0;
}
#else
// Who made the socket listen, as the kernel recorded it.
veltro::helper::SocketServerFacts server_facts(int fd) {
  veltro::helper::SocketServerFacts facts;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    facts.error = std::strerror(errno);
    return facts;
  }
  facts.pid = credentials.pid;
  facts.uid = credentials.uid;
  return facts;
}

int run(const Options& options, const std::string& input, char** argv) {
  int fd = options.fd;
  if (fd < 0) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.address.size() >= sizeof address.sun_path) return usage();
    std::memcpy(address.sun_path, options.address.data(), options.address.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "cannot connect to %s: %s\n", options.address.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  if (!options.then_exec.empty()) {
    // The same arguments with the connection handed over; standard input is still unread.
    ::fcntl(fd, F_SETFD, 0);
    std::string number = std::to_string(fd);
    std::vector<char*> args{const_cast<char*>(options.then_exec.c_str()), const_cast<char*>("--fd"),
                            number.data()};
    for (int i = 1; argv[i] != nullptr; ++i) {
      if (std::strcmp(argv[i], "--then-exec") == 0) {
        ++i;
        continue;
      }
      args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    ::execv(options.then_exec.c_str(), args.data());
    std::fprintf(stderr, "exec %s: %s\n", options.then_exec.c_str(), std::strerror(errno));
    return 2;
  }
  if (auto refused = veltro::helper::refuse_socket_server(server_facts(fd), options.server_uid)) {
    std::fprintf(stderr, "%s: %s\n", options.address.c_str(), refused->c_str());
    ::close(fd);
    return 3;
  }
  std::size_t sent = 0;
  while (sent < input.size()) {
    auto n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (options.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.hold_ms));
  if (options.close_unread) {
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, 5000);
    ::close(fd);
    return 0;
  }
  if (options.expect < 0) ::shutdown(fd, SHUT_WR);
  relay(options.expect, [&](char* buffer, std::size_t size) -> long {
    return static_cast<long>(::recv(fd, buffer, size, 0));
  });
  ::close(fd);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  Options options;
  options.address = R"(\\.\pipe\io.veltro.app.helper)";
#else
  const char* configured = std::getenv("VELTRO_HELPER_SOCKET");
  Options options;
  options.address = configured && *configured ? configured : "/run/veltro/helper.sock";
#endif
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (arg == "--close-unread") {
      options.close_unread = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--socket" || arg == "--pipe") {
      options.address = value;
    } else if (arg == "--expect") {
      options.expect = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--hold") {
      options.hold_ms = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--then-exec") {
      options.then_exec = value;
    } else if (arg == "--server-user") {
      options.server_user = value;
    } else if (arg == "--fd") {
      options.fd = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else {
      return usage();
    }
  }
#ifndef _WIN32
  if (!options.server_user.empty() && !parse_uid(options.server_user, options.server_uid)) {
    return usage();
  }
#endif
  // The program exec'd in its place reads standard input.
  std::string input;
  if (options.then_exec.empty()) {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
#ifdef _WIN32
  return run(options, input);
#else
  return run(options, input, argv);
#endif
}
