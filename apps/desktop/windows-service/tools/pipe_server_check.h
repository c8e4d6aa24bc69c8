// The client's side of trusting the helper's pipe or socket: whoever holds its name answers its
// clients, and a client that talks to someone else's server hands it every request. So a client
// asks the system which process serves what it opened and which user runs that process, and goes
// on only when that is the account the helper runs as. The answers are gathered on Windows (the
// pipe's server process and its token) and on Linux (SO_PEERCRED); the decisions on them are
// here, on every system, so that they can be tested anywhere.
#pragma once

#include <optional>
#include <string>

namespace veltro::helper {

// The helper's service runs as LocalSystem.
inline constexpr const char* kLocalSystemSid = "S-1-5-18";

// What the client learnt about the server end of its pipe. A step that failed leaves its field
// empty and its system error in `error`.
struct PipeServerFacts {
  std::optional<unsigned long> pid;  // GetNamedPipeServerProcessId
  std::optional<std::string> user;   // the user of the server process's token, as SID text
  unsigned long error = 0;
};

// Nothing when the server may be trusted; otherwise why not, for the client's error.
inline std::optional<std::string> refuse_pipe_server(const PipeServerFacts& facts,
                                                     const std::string& expected_user) {
  if (!facts.pid) {
    return "cannot tell which process serves the pipe (error " + std::to_string(facts.error) +
           "): refusing it";
  }
  const std::string process = "process " + std::to_string(*facts.pid);
  if (!facts.user) {
    return "cannot tell which user runs the pipe's server (" + process + ", error " +
           std::to_string(facts.error) + "): refusing it";
  }
  if (*facts.user != expected_user) {
    return "the pipe's server (" + process + ") runs as " + *facts.user + ", not as " +
           (expected_user == kLocalSystemSid ? "LocalSystem (" + expected_user + ")"
                                             : expected_user) +
           ": refusing it";
  }
  return std::nullopt;
}

// What the Linux client learnt about the server end of its socket: SO_PEERCRED gives the process
// that made the socket listen and its user. Nothing when the system would not tell, and its reason
// in `error`.
struct SocketServerFacts {
  std::optional<long> pid;  // 0: a process that the client's pid namespace cannot see
  std::optional<unsigned long> uid;
  std::string error;
};

// Nothing when the socket's server runs as `expected_uid` (0, root, for the helper's service);
// otherwise why it is refused, for the client's error.
inline std::optional<std::string> refuse_socket_server(const SocketServerFacts& facts,
                                                       unsigned long expected_uid) {
  if (!facts.uid) {
    return "cannot tell which user serves the socket (SO_PEERCRED: " + facts.error +
           "): refusing it";
  }
  if (*facts.uid != expected_uid) {
    const std::string process = facts.pid && *facts.pid > 0
                                    ? "process " + std::to_string(*facts.pid)
                                    : std::string("a process outside this pid namespace");
    return "the socket's server (" + process + ") runs as uid " + std::to_string(*facts.uid) +
           ", not as " +
           (expected_uid == 0 ? std::string("root (uid 0)")
                              : "uid " + std::to_string(expected_uid)) +
           ": refusing it";
  }
  return std::nullopt;
}

}  // namespace veltro::helper
