/*
 * Parses IPv4 and IPv6 addresses, socket addresses, CIDR routes and DNS lists from the tunnel
 * parameters, and turns them into Plans: ordered Steps, each a program, its arguments and a
 * description, for routes, firewall kill-switch rules, DNS and teardown. route_add fixes a
 * seven-argument layout that route_removal_plan reads back by position to build the matching
 * deletes, and teardown_plan reuses those deletes. Plans that can list the same command twice pass
 * through without_repeats, which keeps the first copy and the original order.
 */
#include "veltro/helper/plan.h"

#include <algorithm>

#include <fmt/format.h>

namespace veltro::helper {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts both letter cases and returns -1 for any other character, which callers treat as a parse
// failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Always yields at least one part, and empty parts stay in: "" gives one empty part and "1::2"
// split on ':' gives "1", "", "2". Callers rely on these empty parts to reject stray separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The groups of one side of "::" (or of the whole address): hex groups, the last one possibly a
// dotted IPv4 tail when `allow_ipv4_tail`.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text,
                                                       bool allow_ipv4_tail) {
  // An empty side of "::" is valid and contributes no groups, as the left side of "::1" does.
  std::vector<std::uint16_t> groups;
  if (text.empty()) return groups;
  auto pieces = split(text, ':');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    // An empty piece comes from a leading, trailing or doubled colon such as "1:2:". The caller
    // has already split out the single allowed "::".
    if (piece.empty()) return std::nullopt;
    if (piece.find('.') != std::string_view::npos) {
      if (!allow_ipv4_tail || i + 1 != pieces.size()) return std::nullopt;
      auto v4 = parse_ipv4(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>(v4->value >> 16));
      groups.push_back(static_cast<std::uint16_t>(v4->value & 0xFFFF));
      continue;
    }
    // At most four hex digits, so the value never exceeds 0xFFFF before the narrowing cast.
    if (piece.size() > 4) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
  }
  return groups;
}

// The argument order is a contract: route_removal_plan takes the destination, mask and next hop
// from positions 1, 3 and 4 and expects exactly seven arguments.
Step route_add(std::string destination, std::string mask, std::string next_hop,
               std::string description) {
  return Step{
      "route",
      {"add", std::move(destination), "mask", std::move(mask), std::move(next_hop), "metric", "1"},
      std::move(description)};
}

Step powershell(std::string script, std::string description) {
  return Step{"powershell",
              {"-NoProfile", "-NonInteractive", "-Command", std::move(script)},
              std::move(description)};
}

// The check runs after each digit, so "65536" fails on its last digit and a long digit string
// cannot overflow. Leading zeros are accepted ("0080" gives 80), and so is port 0, which
// kill_switch_config relies on.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The bracketed form needs "]:" right after the address: "[::1]:53" parses, while "[::1]" and
  // "[::1]53" do not.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto v6 = parse_ipv6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    return SocketAddress{*v6, *port};
  }
  // The split is at the first colon, so an unbracketed IPv6 address fails in parse_ipv4 on the
  // text before that colon.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return SocketAddress{*v4, *port};
}

// Masking destinations ("10.1.2.3/8" and "10.0.0.0/8") and repeated list entries can produce the
// same command twice; route.exe refuses the second ("The object already exists") and a firewall
// would hold the rule twice. Only the first of identical steps stays.
Plan without_repeats(Plan plan) {
  // The linear search makes this quadratic in the plan size. Only a step equal in program,
  // arguments and description to an earlier one is dropped.
  Plan out;
  out.reserve(plan.size());
  for (auto& step : plan) {
    if (std::find(out.begin(), out.end(), step) == out.end()) out.push_back(std::move(step));
  }
  return out;
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (auto part : parts) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    // Leading zeros such as "010" are refused; a lone "0" is still accepted.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    std::uint32_t number = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Three digits can reach 999, so the range is checked after the digits are read.
    if (number > 255) return std::nullopt;
    value = (value << 8) | number;
  }
  return Ipv4{value};
}

// Without "::" the text must give exactly eight groups, an IPv4 tail counting as two. With "::"
// the two sides together must give at most seven groups, because the gap stands for at least one
// group.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto gap = text.find("::");
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  if (gap == std::string_view::npos) {
    auto groups = parse_groups(text, true);
    if (!groups || groups->size() != 8) return std::nullopt;
    head = std::move(*groups);
  } else {
    auto before = text.substr(0, gap);
    auto after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    auto h = parse_groups(before, false);
    auto t = parse_groups(after, true);
    if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
    head = std::move(*h);
    tail = std::move(*t);
  }
  Ipv6 address;
  std::size_t i = 0;
  for (auto g : head) address.groups[i++] = g;
  // The tail is right-aligned so that it ends at group 7: "fe80::1" puts 0xfe80 in group 0 and 1
  // in group 7.
  i = 8 - tail.size();
  for (auto g : tail) address.groups[i++] = g;
  return address;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
  return std::nullopt;
}

std::string to_string(Ipv4 address) {
  auto v = address.value;
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string to_string(const Ipv6& address) {
  const auto& g = address.groups;
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return "::ffff:" + to_string(Ipv4{(std::uint32_t{g[6]} << 16) | g[7]});
  }
  // The longest run of two or more zero groups, the first one on a tie.
  int best_start = -1;
  // Starting at 1 means a single zero group is never compressed, and only a strictly longer run
  // replaces the best one, so the first run wins a tie.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The loop jumps past the run. The next group then sees a trailing ':' and adds no separator,
    // so 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1".
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Lowercase hex without leading zeros.
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string to_string(const IpAddress& address) {
  return std::visit([](const auto& a) { return to_string(a); }, address);
}

std::optional<RouteEntry> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto prefix_text = text.substr(slash + 1);
  if (!prefix_text.empty() && prefix_text.front() == '+') prefix_text.remove_prefix(1);
  if (prefix_text.empty()) return std::nullopt;
  std::uint32_t prefix = 0;
  for (char c : prefix_text) {
    if (!is_digit(c)) return std::nullopt;
    // Once the prefix is past 32, digits stop accumulating so it cannot overflow, but every
    // character must still be a digit.
    if (prefix > 32) continue;  // already too large; keep checking the characters
    prefix = prefix * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (prefix > 32) return std::nullopt;
  // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 8 gives
  // 0xFF000000, that is 255.0.0.0.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return RouteEntry{*address, Ipv4{mask}, static_cast<std::uint8_t>(prefix)};
}

// Entries that parse as neither family are dropped without error, and the order of the rest is
// kept.
std::vector<IpAddress> parse_dns_servers(const std::vector<std::string>& texts) {
  std::vector<IpAddress> out;
  for (const auto& text : texts) {
    if (auto ip = parse_ip(text)) out.push_back(*ip);
  }
  return out;
}

Result<Plan> route_plan(const TunnelParams& params) {
  auto gateway = parse_ipv4(params.gateway_ip);
  if (!gateway) return fail("bad gateway_ip '{}': invalid IPv4 address syntax", params.gateway_ip);
  auto assigned = parse_ipv4(params.assigned_ip);
  if (!assigned) {
    return fail("bad assigned_ip '{}': invalid IPv4 address syntax", params.assigned_ip);
  }
  const auto via_tunnel = to_string(*assigned);
  Plan plan;
  plan.push_back(route_add(to_string(*gateway), "255.255.255.255", "0.0.0.0",
                           "pin the VPN gateway to the physical default route"));
  constexpr std::string_view kDefault = "0.0.0.0/0";
  bool wants_default = false;
  for (const auto& r : params.routes) wants_default = wants_default || r == kDefault;
  if (wants_default) {
    // The two /1 halves together cover every address and, as longer prefixes than the existing /0
    // default, take precedence over it without removing it.
    plan.push_back(
        route_add("0.0.0.0", "128.0.0.0", via_tunnel, "split-default low half via the tunnel"));
    plan.push_back(
        route_add("128.0.0.0", "128.0.0.0", via_tunnel, "split-default high half via the tunnel"));
  }
  // route.exe refuses a destination with host bits set under its mask, so the network address is
  // what goes on the command line.
  for (const auto& r : params.routes) {
    if (r == kDefault) continue;
    // Entries that do not parse as IPv4 CIDR are skipped without error.
    if (auto entry = parse_cidr(r)) {
      plan.push_back(route_add(to_string(entry->network()), to_string(entry->mask), via_tunnel,
                               "include-route via the tunnel"));
    }
  }
  for (const auto& r : params.excluded_routes) {
    if (auto entry = parse_cidr(r)) {
      plan.push_back(route_add(to_string(entry->network()), to_string(entry->mask), "0.0.0.0",
                               "excluded-route stays off the tunnel"));
    }
  }
  return without_repeats(std::move(plan));
}

KillSwitchConfig kill_switch_config(const TunnelParams& params) {
  KillSwitchConfig config;
  auto gateway = parse_socket_address(params.gateway_ip + ":0");
  config.gateways.push_back(gateway.value_or(SocketAddress{Ipv4{0}, 0}));
  config.dns_servers = parse_dns_servers(params.dns_servers);
  config.tunnel_alias = std::string(kAdapterName);
  config.allow_loopback = true;
  config.allow_lan = true;
  return config;
}

Plan kill_switch_plan(const KillSwitchConfig& config) {
  Plan plan;
  // Default-deny comes first, so until the allow rules that follow have run, all traffic is
  // blocked.
  plan.push_back(
      powershell("Set-NetFirewallProfile -All -DefaultInboundAction Block -DefaultOutboundAction "
                 "Block",
                 "kill switch: default-deny (block everything not explicitly allowed)"));
  plan.push_back(powershell(fmt::format("New-NetFirewallRule -DisplayName 'Veltro-Tunnel' "
                                        "-Direction Outbound -InterfaceAlias '{}' -Action Allow",
                                        config.tunnel_alias),
                            "kill switch: allow all traffic that rides the Veltro tunnel adapter"));
  if (config.allow_loopback) {
    plan.push_back(powershell(
        "New-NetFirewallRule -DisplayName 'Veltro-Loopback' -Direction Outbound -RemoteAddress "
        "127.0.0.1 -Action Allow",
        "kill switch: allow loopback"));
  }
  // Each gateway rule allows UDP only, and every rule shares the one display name
  // 'Veltro-Gateway'.
  for (const auto& gateway : config.gateways) {
    plan.push_back(powershell(
        fmt::format("New-NetFirewallRule -DisplayName 'Veltro-Gateway' -Direction Outbound "
                    "-Protocol UDP -RemoteAddress {} -Action Allow",
                    to_string(gateway.ip)),
        "kill switch: keep the VPN gateway reachable to (re)build the tunnel"));
  }
  // IPv6 resolvers get rules here too, unlike in dns_plan. All DNS rules share the 'Veltro-DNS'
  // name and differ only in the address.
  for (const auto& server : config.dns_servers) {
    plan.push_back(powershell(
        fmt::format("New-NetFirewallRule -DisplayName 'Veltro-DNS' -Direction Outbound -Protocol "
                    "UDP -RemotePort 53 -RemoteAddress {} -Action Allow",
                    to_string(server)),
        "kill switch: permit plaintext DNS only to the VPN resolver (leak block)"));
  }
  if (config.allow_lan) {
    plan.push_back(powershell(
        "New-NetFirewallRule -DisplayName 'Veltro-LAN' -Direction Outbound -RemoteAddress "
        "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16 -Action Allow",
        "kill switch: allow private-LAN traffic"));
  }
  return without_repeats(std::move(plan));
}

Plan dns_plan(const std::vector<IpAddress>& servers) {
  // `netsh interface ip` is the IPv4 context: IPv6 resolvers do not belong there (and the tunnel
  // carries no IPv6 route to reach them). Each further server gets its own position, so the list
  // keeps its order; a fixed index=2 would reverse it from the third server on.
  Plan plan;
  int position = 0;
  for (const auto& server : servers) {
    if (!std::holds_alternative<Ipv4>(server)) continue;
    auto text = to_string(server);
    if (position == 0) {
      plan.push_back(Step{
          "netsh",
          {"interface", "ip", "set", "dns", std::string(kAdapterName), "static", text, "primary"},
          "DNS: point the tun adapter at the VPN resolver"});
    } else {
      plan.push_back(Step{"netsh",
                          {"interface", "ip", "add", "dns", std::string(kAdapterName), text,
                           fmt::format("index={}", position + 1)},
                          "DNS: add secondary VPN resolver"});
    }
    ++position;
  }
  // The cache flush is added even when no IPv4 server was given.
  plan.push_back(
      Step{"ipconfig", {"/flushdns"}, "DNS: flush resolver cache so no pre-tunnel answers leak"});
  return plan;
}

Plan route_removal_plan(const TunnelParams& params) {
  Plan plan;
  // Deletes are rebuilt from route_plan so that they mirror exactly what was added. When the
  // gateway or assigned address fails to parse, the removal plan is empty.
  auto routes = route_plan(params);
  if (!routes) return plan;
  for (const auto& add : *routes) {
    const auto& a = add.args;  // add <destination> mask <mask> <next hop> metric 1
    // Only the route_add layout has seven arguments, so any other step is skipped.
    if (a.size() != 7) continue;
    // By destination, mask and next hop, so a route to the same network through another hop
    // stays.
    std::string what = add.description.starts_with("pin")       ? "the VPN gateway pin"
                       : add.description.starts_with("split")   ? "split-default half"
                       : add.description.starts_with("include") ? "include-route"
                                                                : "excluded-route";
    // Deletes by destination, mask and next hop, and drops "metric 1".
    plan.push_back(Step{"route", {"delete", a[1], "mask", a[3], a[4]}, "remove " + what});
  }
  return plan;
}

// The order is DNS restore, then routes, then firewall rules. Null entries in `params` are
// skipped.
Plan teardown_plan(const PrivilegeScope& scope, std::span<const TunnelParams* const> params) {
  Plan plan;
  if (scope.system_dns) {
    plan.push_back(Step{"netsh",
                        {"interface", "ip", "set", "dns", std::string(kAdapterName), "dhcp"},
                        "restore DNS on the tun adapter"});
  }
  if (scope.system_tunnel) {
    // The split-default pair is deleted whenever the tunnel scope is set, whatever the parameters
    // say.
    plan.push_back(
        Step{"route", {"delete", "0.0.0.0", "mask", "128.0.0.0"}, "remove split-default low half"});
    plan.push_back(Step{
        "route", {"delete", "128.0.0.0", "mask", "128.0.0.0"}, "remove split-default high half"});
    // The gateway pin, include and excluded routes of the parameters: left behind, they would
    // make the next start fail on a route that already exists.
    for (const TunnelParams* held : params) {
      if (held == nullptr) continue;
      for (auto& step : route_removal_plan(*held)) {
        const auto& a = step.args;
        // Every step from route_removal_plan has five arguments, so indexes 1 and 3 are in range.
        const bool split_default =
            (a[1] == "0.0.0.0" || a[1] == "128.0.0.0") && a[3] == "128.0.0.0";
        if (!split_default) plan.push_back(std::move(step));  // the pair went above
      }
    }
  }
  if (scope.kill_switch) {
    // One wildcard removal covers every rule that shares a display name, including the repeated
    // gateway and DNS names.
    plan.push_back(
        powershell("Remove-NetFirewallRule -DisplayName 'Veltro-*' -ErrorAction SilentlyContinue",
                   "kill switch: remove all Veltro firewall rules"));
    // Outbound goes back to Allow while inbound stays Block.
    plan.push_back(
        powershell("Set-NetFirewallProfile -All -DefaultInboundAction Block -DefaultOutboundAction "
                   "Allow",
                   "kill switch: restore default outbound-allow policy"));
  }
  // Several parameter sets can share a gateway or route, which would give identical deletes, so
  // repeats are removed here.
  return without_repeats(std::move(plan));
}

}  // namespace veltro::helper
