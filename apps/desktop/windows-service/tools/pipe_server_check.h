// The client's side of trusting the helper's pipe: whoever holds a pipe's name answers its
// clients, and a client that talks to someone else's server hands it every request. So a client
// asks the system which process serves the pipe it opened and which user runs that process, and
// goes on only when that is the account the helper's service runs as. The answers are gathered
// on Windows; the decision on them is here, on every system, so that it can be tested anywhere.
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

}  // namespace veltro::helper
