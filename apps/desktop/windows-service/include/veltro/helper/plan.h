// The network plans: the route, kill-switch, DNS and teardown plans as lists of system commands,
// and the address parsers that feed them. Builders are pure: they run nothing and log nothing.
// Every address, network and resolver that reaches a command is parsed and written out anew, so no
// text from a request reaches a command line as it was sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/helper/protocol.h"
#include "veltro/helper/winnet.h"

namespace veltro::helper {

// The tunnel adapter's name, which the DNS steps and the firewall rule use.
inline constexpr std::string_view kAdapterName = "veltro0";

struct Ipv4 {
  std::uint32_t value = 0;  // host order: 10.0.0.1 is 0x0A000001
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

struct Ipv6 {
  std::array<std::uint16_t, 8> groups{};
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};

using IpAddress = std::variant<Ipv4, Ipv6>;

// Strict dotted decimal: four numbers 0..255 without leading zeros, nothing else, at most 15
// characters.
std::optional<Ipv4> parse_ipv4(std::string_view text);
// RFC 4291 section 2.2 text form: hex groups, at most one "::", an optional dotted IPv4 tail; no
// brackets, no zone.
std::optional<Ipv6> parse_ipv6(std::string_view text);
// IPv4 first, else IPv6.
std::optional<IpAddress> parse_ip(std::string_view text);

// Dotted decimal.
std::string to_string(Ipv4 address);
// RFC 5952; an IPv4-mapped address as "::ffff:" and its dotted form.
std::string to_string(const Ipv6& address);
std::string to_string(const IpAddress& address);

// A route text in CIDR notation, read.
struct RouteEntry {
  Ipv4 address;  // as written, host bits kept
  Ipv4 mask;
  std::uint8_t prefix = 0;
  // The address with its host bits cleared: what route.exe accepts as a destination.
  Ipv4 network() const { return {address.value & mask.value}; }
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// "a.b.c.d/n" with a strict IPv4 address and a prefix of at most 32 (an optional leading "+",
// leading zeros allowed). Anything else gives nothing.
std::optional<RouteEntry> parse_cidr(std::string_view text);

// The texts of the list that are IPv4 or IPv6 addresses, in order; the rest is dropped.
std::vector<IpAddress> parse_dns_servers(const std::vector<std::string>& texts);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct KillSwitchConfig {
  std::vector<SocketAddress> gateways;
  std::vector<IpAddress> dns_servers;
  std::string tunnel_alias;
  bool allow_loopback = true;
  bool allow_lan = true;
};

// The route plan: the gateway pin, the split-default pair when "0.0.0.0/0" is asked for, the
// include routes and the excluded routes; a step identical to an earlier one is dropped. Fails when
// `gateway_ip` or `assigned_ip` is no strict IPv4 address (the dispatcher checks both before it
// builds the plan).
Result<Plan> route_plan(const TunnelParams& params);

KillSwitchConfig kill_switch_config(const TunnelParams& params);
Plan kill_switch_plan(const KillSwitchConfig& config);

// Points the tunnel adapter at the IPv4 resolvers of the list and flushes the resolver cache.
Plan dns_plan(const std::vector<IpAddress>& servers);

// Undoes the features of the scope: DNS, then the split-default routes and, with the held
// parameters, the other routes their route plan added, then the firewall.
Plan teardown_plan(const PrivilegeScope& scope, std::span<const TunnelParams* const> params = {});

// Deletes every route that the route plan of `params` adds, each by destination, mask and next
// hop.
Plan route_removal_plan(const TunnelParams& params);

}  // namespace veltro::helper
