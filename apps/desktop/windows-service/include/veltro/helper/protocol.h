// The helper pipe's wire format: one JSON request per line tagged by "op", one JSON response per
// line tagged by "status".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltro::helper {

// The helper's version text, reported in "pong".
inline constexpr std::string_view kHelperVersion = "0.1.0";

// A set of helper features: the adapter and routes, the firewall kill switch, the adapter's DNS.
struct PrivilegeScope {
  bool system_tunnel = false;
  bool kill_switch = false;
  bool system_dns = false;

  bool any() const { return system_tunnel || kill_switch || system_dns; }
  // Flags set here and in `other`.
  PrivilegeScope both(const PrivilegeScope& other) const {
    return {system_tunnel && other.system_tunnel, kill_switch && other.kill_switch,
            system_dns && other.system_dns};
  }
  // Flags set here and clear in `other`.
  PrivilegeScope without(const PrivilegeScope& other) const {
    return {system_tunnel && !other.system_tunnel, kill_switch && !other.kill_switch,
            system_dns && !other.system_dns};
  }
  // Flags set here or in `other`.
  PrivilegeScope with(const PrivilegeScope& other) const {
    return {system_tunnel || other.system_tunnel, kill_switch || other.kill_switch,
            system_dns || other.system_dns};
  }
  friend bool operator==(const PrivilegeScope&, const PrivilegeScope&) = default;
};

// "PrivilegeScope { system_tunnel: true, kill_switch: false, system_dns: false }"
std::string debug_string(const PrivilegeScope& scope);

// The client's session token. It is carried and stored, never read, logged or printed; its bytes
// are wiped when the value goes away or is replaced.
class SessionToken {
 public:
  SessionToken() = default;
  explicit SessionToken(std::string text) : text_(std::move(text)) {}
  SessionToken(const SessionToken& other) : text_(other.text_) {}
  SessionToken(SessionToken&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SessionToken& operator=(const SessionToken& other);
  SessionToken& operator=(SessionToken&& other) noexcept;
  ~SessionToken() { wipe(); }

  // The token's text, for the one place that must hand it on (none does today).
  std::string_view reveal() const { return text_; }
  friend bool operator==(const SessionToken&, const SessionToken&) = default;

 private:
  void wipe() noexcept;
  std::string text_;
};

// Parameters of a system tunnel. The texts are held exactly as the client sent them; they reach a
// command line only after being parsed and written out again.
struct TunnelParams {
  SessionToken session_token;
  std::string assigned_ip;
  std::string gateway_ip;
  std::uint8_t prefix_len = 0;
  std::uint16_t mtu = 0;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
  std::vector<std::string> routes;
  std::vector<std::string> excluded_routes;
  friend bool operator==(const TunnelParams&, const TunnelParams&) = default;
};

// Requests, by their "op" tags.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Authorize {
  PrivilegeScope scope;
  friend bool operator==(const Authorize&, const Authorize&) = default;
};
struct Deauthorize {
  PrivilegeScope scope;
  friend bool operator==(const Deauthorize&, const Deauthorize&) = default;
};
struct StartTunnel {
  TunnelParams params;
  PrivilegeScope scope;
  friend bool operator==(const StartTunnel&, const StartTunnel&) = default;
};
struct StopTunnel {
  friend bool operator==(const StopTunnel&, const StopTunnel&) = default;
};
struct QueryStatus {
  friend bool operator==(const QueryStatus&, const QueryStatus&) = default;
};
using HelperRequest =
    std::variant<Ping, Authorize, Deauthorize, StartTunnel, StopTunnel, QueryStatus>;

// Responses, by their "status" tags.
struct Pong {
  std::string helper_version;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Ok {
  PrivilegeScope applied;
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Unauthorized {
  PrivilegeScope missing;
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using HelperResponse = std::variant<Pong, Ok, Unauthorized, Failed>;

// Reads the trimmed text of one request line. The error is the text that the pipe server puts after
// "malformed request: ".
std::expected<HelperRequest, std::string> parse_request(std::string_view text);

// The response as compact JSON on one line, without the line feed.
std::string serialize_response(const HelperResponse& response);

}  // namespace veltro::helper
