// A stand-in for the Windows network tools, installed into a test's tool directory under the names
// route, netsh, ipconfig and powershell. It accepts exactly the command forms the helper's plans
// use, applies them to the directory's state file, logs every invocation, and refuses anything
// else with exit code 1 and a "not recognized" message on standard error, as a real tool would.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_files.h"
#include "veltro/helper/plan.h"

namespace fs = std::filesystem;
using namespace veltro::fakehost;
using veltro::helper::parse_cidr;
using veltro::helper::parse_ip;
using veltro::helper::parse_ipv4;

namespace {

// A default Outcome is a success with no output, which is what the tools' silent successes return.
struct Outcome {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The reply to any command form this program does not accept: the tool name and the full command
// line on standard error, exit code 1.
Outcome refuse(const std::string& tool, const std::string& command) {
  return {1, "", fmt::format("{}: command not recognized: {}", tool, command)};
}

Outcome failure(std::string message) {
  return {1, "", std::move(message)};
}

// The DNS settings of an interface that exists, or null.
DnsConfig* dns_of(HostState& s, const std::string& name) {
  // Returns null both when the interface is not in `adapters` and when it has no DNS entry.
  if (std::find(s.adapters.begin(), s.adapters.end(), name) == s.adapters.end()) return nullptr;
  for (auto& d : s.dns) {
    if (d.adapter == name) return &d;
  }
  return nullptr;
}

bool contiguous_mask(std::uint32_t mask) {
  return (~mask & (~mask + 1)) == 0;
}

// ---- route

Outcome route(HostState& s, const std::vector<std::string>& a, const std::string& command) {
  if (a.size() == 7 && a[0] == "add" && a[2] == "mask" && a[5] == "metric") {
    auto dest = parse_ipv4(a[1]);
    auto mask = parse_ipv4(a[3]);
    auto gateway = parse_ipv4(a[4]);
    if (!dest || !mask || !gateway || a[6].empty() || a[6].size() > 4 ||
        !std::all_of(a[6].begin(), a[6].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse("route", command);
    }
    // The checks run in a fixed order (mask shape, destination alignment, duplicate, reachable
    // next hop), and the first one that fails sets the message.
    if (!contiguous_mask(mask->value)) {
      return failure("The route addition failed: The parameter is incorrect.");
    }
    if ((dest->value & mask->value) != dest->value) {
      return failure(
          "The route addition failed: The specified mask parameter is invalid. (Destination & "
          "Mask) != Destination.");
    }
    // As route.exe: a route identical to one that exists is refused, and so is a next hop that
    // no interface reaches.
    bool exists = std::any_of(s.routes.begin(), s.routes.end(), [&](const Route& r) {
      // Duplicates are compared as typed text and ignore the metric, so the same route with
      // another metric still counts as existing.
      return r.destination == a[1] && r.mask == a[3] && r.gateway == a[4];
    });
    if (exists) return failure("The route addition failed: The object already exists.");
    if (!next_hop_held(s, a[4])) {
      return failure(
          "The route addition failed: Either the interface index is wrong or the gateway does not "
          "lie on the same network as the interface. Check the IP Address Table for the machine.");
    }
    s.routes.push_back({a[1], a[3], a[4], static_cast<std::uint32_t>(std::stoul(a[6]))});
    return {0, " OK!\n", ""};
  }
  // "delete <destination> mask <mask> [<next hop>]"
  if ((a.size() == 4 || (a.size() == 5 && parse_ipv4(a[4]))) && a[0] == "delete" &&
      a[2] == "mask" && parse_ipv4(a[1]) && parse_ipv4(a[3])) {
    auto before = s.routes.size();
    std::erase_if(s.routes, [&](const Route& r) {
      return r.destination == a[1] && r.mask == a[3] && (a.size() == 4 || r.gateway == a[4]);
    });
    if (s.routes.size() == before) return failure("The route deletion failed: Element not found.");
    return {0, " OK!\n", ""};
  }
  return refuse("route", command);
}

// ---- netsh (the IPv4 context only)

Outcome netsh(HostState& s, const std::vector<std::string>& a, const std::string& command) {
  // Only the "interface ip <verb> dns <name> ..." forms are considered; the verb and the remaining
  // words are checked by each branch below.
  if (a.size() < 5 || a[0] != "interface" || a[1] != "ip" || a[3] != "dns") {
    return refuse("netsh", command);
  }
  const std::string& name = a[4];
  // Returns nullopt for an IPv4 address. An address that `parse_ip` accepts but `parse_ipv4` does
  // not gets netsh's context error, and anything else is refused.
  auto ipv4_only = [&](const std::string& address) -> std::optional<Outcome> {
    if (parse_ipv4(address)) return std::nullopt;
    if (parse_ip(address)) {
      return failure(fmt::format("{} is not a valid IPv4 address in the ip context.", address));
    }
    return refuse("netsh", command);
  };
  if (a[2] == "set" && a.size() == 6 && a[5] == "dhcp") {
    DnsConfig* d = dns_of(s, name);
    if (d == nullptr) return failure("The interface " + name + " was not found.");
    d->source = "dhcp";
    d->servers.clear();
    return {};
  }
  if (a[2] == "set" && a.size() == 8 && a[5] == "static" && a[7] == "primary") {
    if (auto bad = ipv4_only(a[6])) return *bad;
    DnsConfig* d = dns_of(s, name);
    if (d == nullptr) return failure("The interface " + name + " was not found.");
    d->source = "static";
    d->servers = {a[6]};
    return {};
  }
  // The index must be 1 to 3 digits and not zero.
  if (a[2] == "add" && a.size() == 7 && a[6].starts_with("index=")) {
    if (auto bad = ipv4_only(a[5])) return *bad;
    auto digits = a[6].substr(6);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(digits) == 0) {
      return refuse("netsh", command);
    }
    DnsConfig* d = dns_of(s, name);
    if (d == nullptr) return failure("The interface " + name + " was not found.");
    // netsh inserts at the given position and moves the later servers down.
    auto at = std::min<std::size_t>(std::stoul(digits) - 1, d->servers.size());
    d->servers.insert(d->servers.begin() + static_cast<std::ptrdiff_t>(at), a[5]);
    d->source = "static";
    return {};
  }
  return refuse("netsh", command);
}

// ---- ipconfig

Outcome ipconfig(HostState& s, const std::vector<std::string>& a, const std::string& command) {
  if (a.size() == 1 && a[0] == "/flushdns") {
    // Counts each flush so tests can check how many times it happened; the cache itself is not
    // modelled.
    ++s.flush_count;
    return {0, "Windows IP Configuration\n\nSuccessfully flushed the DNS Resolver Cache.\n", ""};
  }
  return refuse("ipconfig", command);
}

// ---- powershell -NoProfile -NonInteractive -Command <one firewall cmdlet>

struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a script into words and single-quoted strings. Anything that would make PowerShell run
// more than one plain cmdlet (separators, pipes, variables, sub-expressions, double quotes) makes
// the script unrecognised.
std::optional<std::vector<Token>> tokenize(const std::string& script) {
  // No quote escaping is understood: 'a''b' is rejected, because a closing quote must be followed
  // by a space or the end of the script.
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < script.size()) {
    if (script[i] == ' ') {
      ++i;
      continue;
    }
    if (script[i] == '\'') {
      auto close = script.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      if (close + 1 < script.size() && script[close + 1] != ' ') return std::nullopt;
      tokens.push_back({script.substr(i + 1, close - i - 1), true});
      i = close + 1;
      continue;
    }
    auto end = script.find(' ', i);
    if (end == std::string::npos) end = script.size();
    auto word = script.substr(i, end - i);
    // Any of these characters in an unquoted word makes the whole script unrecognised, so only a
    // single plain cmdlet call can get through.
    if (word.find_first_of(";|&$`(){}\"'<>@#") != std::string::npos) return std::nullopt;
    tokens.push_back({word, false});
    i = end;
  }
  return tokens;
}

// Matches the way PowerShell wildcards do here: case-insensitive for ASCII letters, '*' for any
// run including an empty one, and '?' for exactly one character.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t k = 0; k <= text.size(); ++k) {
      if (wildcard_match(pattern.substr(1), text.substr(k))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] != '?' && lower(pattern[0]) != lower(text[0])) return false;
  return wildcard_match(pattern.substr(1), text.substr(1));
}

// Takes a comma-separated list in which every item must be an address or a CIDR block. An empty
// item, such as one after a trailing comma, fails the whole list.
bool remote_address_ok(const std::string& list) {
  if (list.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto comma = list.find(',', start);
    auto item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!parse_ip(item) && !parse_cidr(item)) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

Outcome powershell(HostState& s, const std::vector<std::string>& a, const std::string& command) {
  // The script must arrive as a single argument after exactly these three switches.
  if (a.size() != 4 || a[0] != "-NoProfile" || a[1] != "-NonInteractive" || a[2] != "-Command") {
    return refuse("powershell", command);
  }
  auto tokens = tokenize(a[3]);
  if (!tokens || tokens->empty() || (*tokens)[0].quoted) return refuse("powershell", command);
  const std::string cmdlet = (*tokens)[0].text;
  // Parameters: "-Name value", or the switch -All.
  std::vector<std::pair<std::string, Token>> params;
  bool all = false;
  // Every parameter other than -All takes the next token as its value, whatever that token is, and
  // ++i skips over it.
  for (std::size_t i = 1; i < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    if (t.quoted || !t.text.starts_with("-")) return refuse("powershell", command);
    if (t.text == "-All") {
      all = true;
      continue;
    }
    if (i + 1 >= tokens->size()) return refuse("powershell", command);
    params.emplace_back(t.text.substr(1), (*tokens)[++i]);
  }
  auto unknown_parameter = [](const std::string& name) {
    return failure(
        fmt::format("A parameter cannot be found that matches parameter name '{}'.", name));
  };

  if (cmdlet == "Set-NetFirewallProfile") {
    if (!all) return refuse("powershell", command);
    std::optional<std::string> in, out;
    for (const auto& [name, value] : params) {
      // Values are checked before names, so an unknown parameter with a bad value is refused
      // rather than reported as unknown.
      if (value.text != "Block" && value.text != "Allow") return refuse("powershell", command);
      if (name == "DefaultInboundAction") {
        in = value.text;
      } else if (name == "DefaultOutboundAction") {
        out = value.text;
      } else {
        return unknown_parameter(name);
      }
    }
    // The change applies to every profile in the state; a direction that is not given keeps its
    // current action.
    for (auto& p : s.profiles) {
      if (in) p.inbound = *in;
      if (out) p.outbound = *out;
    }
    return {};
  }
  // -All belongs only to Set-NetFirewallProfile; it makes any other cmdlet unrecognised.
  if (all) return refuse("powershell", command);
  if (cmdlet == "New-NetFirewallRule") {
    Rule rule;
    bool named = false;
    // A parameter given twice keeps its last value.
    for (const auto& [name, value] : params) {
      const std::string& v = value.text;
      if (name == "DisplayName") {
        // An empty display name is refused here, before the binding error below could report it.
        if (v.empty()) return refuse("powershell", command);
        rule.name = v;
        named = true;
      } else if (name == "Direction" && (v == "Outbound" || v == "Inbound")) {
        rule.direction = v;
      } else if (name == "Action" && (v == "Allow" || v == "Block")) {
        rule.action = v;
      } else if (name == "Protocol" && (v == "UDP" || v == "TCP")) {
        rule.protocol = v;
      } else if (name == "RemotePort" && !v.empty() && v.size() <= 5 &&
                 std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        rule.remote_port = v;
      } else if (name == "RemoteAddress" && remote_address_ok(v)) {
        rule.remote_address = v;
      } else if (name == "InterfaceAlias" && !v.empty()) {
        rule.interface_alias = v;
      } else if (name == "DisplayName" || name == "Direction" || name == "Action" ||
                 name == "Protocol" || name == "RemotePort" || name == "RemoteAddress" ||
                 name == "InterfaceAlias") {
        return failure(fmt::format("Cannot bind parameter '{}': invalid value '{}'.", name, v));
      } else {
        return unknown_parameter(name);
      }
    }
    if (!named) return refuse("powershell", command);
    // Rules are appended even if one with the same name already exists, so a later removal by that
    // name deletes all of them.
    s.rules.push_back(rule);
    return {};
  }
  if (cmdlet == "Remove-NetFirewallRule") {
    std::optional<std::string> pattern;
    bool silent = false;
    for (const auto& [name, value] : params) {
      if (name == "DisplayName") {
        pattern = value.text;
      } else if (name == "ErrorAction" && value.text == "SilentlyContinue") {
        silent = true;
      } else {
        return unknown_parameter(name);
      }
    }
    if (!pattern) return refuse("powershell", command);
    auto before = s.rules.size();
    std::erase_if(s.rules, [&](const Rule& r) { return wildcard_match(*pattern, r.name); });
    // With SilentlyContinue, a pattern that matches nothing still succeeds.
    if (s.rules.size() == before && !silent) {
      return failure(fmt::format(
          "No MSFT_NetFirewallRule objects found with property 'DisplayName' equal to '{}'.",
          *pattern));
    }
    return {};
  }
  return failure(fmt::format(
      "The term '{}' is not recognized as the name of a cmdlet, function, script file, or "
      "operable program.",
      cmdlet));
}

}  // namespace

// Exit code 3 marks a failure of this program itself (lock, state file), so it is never confused
// with a tool's exit code 1.
int main(int argc, char** argv) {
  if (argc < 1) return 2;
  // The tool is chosen by the name it was started under, and its state lives in the folder that
  // holds it.
  fs::path self = fs::absolute(fs::path(argv[0]));
  const fs::path dir = self.parent_path();
  const std::string tool = self.stem().string();
  // The logged command is the tool name plus its arguments joined with single spaces, and fault
  // prefixes are matched against that same text.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = tool;
  for (const auto& arg : args) command += " " + arg;

  // The lock serialises tools that run at the same time, so each read, change and write of the
  // state file is not interleaved with another.
  HostLock lock(dir);
  if (!lock.held()) {
    std::fputs("simulated host: cannot lock the tool directory\n", stderr);
    return 3;
  }
  auto state = read_state(dir);
  if (!state) {
    std::fprintf(stderr, "simulated host: %s\n", state.error().chain().c_str());
    return 3;
  }

  Outcome outcome;
  bool faulted = false;
  // The first fault whose prefix matches and that has uses left replaces the tool: it uses up one
  // use and returns its set exit code and message, and the state stays unchanged.
  for (auto& fault : state->faults) {
    if (fault.times > 0 && command.starts_with(fault.command)) {
      --fault.times;
      outcome = {fault.exit_code, "", fault.standard_error};
      faulted = true;
      break;
    }
  }
  if (!faulted) {
    // The tool works on a copy, which is kept only if the tool succeeds, so a failed command
    // leaves no partial change.
    HostState next = *state;
    if (tool == "route") {
      outcome = route(next, args, command);
    } else if (tool == "netsh") {
      outcome = netsh(next, args, command);
    } else if (tool == "ipconfig") {
      outcome = ipconfig(next, args, command);
    } else if (tool == "powershell") {
      outcome = powershell(next, args, command);
    } else {
      outcome = refuse(tool, command);
    }
    if (outcome.exit_code == 0) *state = std::move(next);
  }
  // Used-up faults are dropped before saving, so each one fires only its set number of times.
  std::erase_if(state->faults, [](const Fault& f) { return f.times <= 0; });
  auto entry =
      outcome.exit_code == 0 ? command : fmt::format("{} => exit {}", command, outcome.exit_code);
  // The state is written even when the command fails, so a fault's spent use is saved.
  if (auto written = write_state(dir, *state); !written) {
    std::fprintf(stderr, "simulated host: %s\n", written.error().chain().c_str());
    return 3;
  }
  (void)append_log(dir, entry);
  std::fputs(outcome.out.c_str(), stdout);
  // Error text gets a trailing newline here, so Outcome messages are stored without one.
  if (!outcome.err.empty()) std::fprintf(stderr, "%s\n", outcome.err.c_str());
  return outcome.exit_code;
}
