/*
 * Checks the helper's address parsers and the command plans built from tunnel parameters by
 * comparing each step's display line, and sometimes its argument count, against fixed expected
 * text. The parsers turn text into IPv4 and IPv6 addresses, CIDR entries and resolver lists.
 * route_plan, kill_switch_plan (fed through kill_switch_config), dns_plan and teardown_plan turn
 * those parsed values into ordered steps. Most tests are row tables, so one loop covers both
 * accepted and refused inputs and tags each failure with the input text or the row name.
 */
#include "veltro/helper/plan.h"

#include <gtest/gtest.h>

namespace veltro::helper {
namespace {

// Flattens a plan into its display lines, in step order, so a whole plan compares with one
// EXPECT_EQ and a mismatch prints every step; the comparison therefore also checks step order.
std::vector<std::string> lines(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan) out.push_back(display_line(step));
  return out;
}

TunnelParams params_with(std::vector<std::string> routes, std::vector<std::string> excluded = {},
                         std::vector<std::string> dns = {}) {
  TunnelParams p;
  p.session_token = SessionToken("tok");
  p.assigned_ip = "10.8.0.2";
  p.gateway_ip = "198.51.100.7";
  p.prefix_len = 24;
  p.mtu = 1400;
  p.routes = std::move(routes);
  p.excluded_routes = std::move(excluded);
  p.dns_servers = std::move(dns);
  return p;
}

// The refused rows cover leading zeros, wrong part counts, surrounding spaces, a sign, a hex
// prefix, empty text and a trailing prefix length. A single 0 and the bounds 0 and 255 are
// accepted.
TEST(AddressParsing, Ipv4IsStrictDottedDecimal) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"0.0.0.0", true},    {"255.255.255.255", true}, {"10.8.0.1", true},   {"256.0.0.1", false},
      {"010.0.0.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false}, {"1.2.3.", false},
      {" 1.2.3.4", false},  {"1.2.3.4 ", false},       {"+1.2.3.4", false},  {"1.2.3.04", false},
      {"00.1.2.3", false},  {"1..2.3", false},         {"", false},          {"1.2.3.4/8", false},
      {"0x1.2.3.4", false}, {"1.2.3.0004", false},
  };
  for (const auto& row : rows) {
    // Streaming the text on failure names the broken row, since all rows share one assertion
    // inside the loop.
    EXPECT_EQ(parse_ipv4(row.text).has_value(), row.ok) << row.text;
  }
  // A round trip: the parsed value writes back as the same dotted text.
  EXPECT_EQ(to_string(*parse_ipv4("10.8.0.1")), "10.8.0.1");
}

TEST(AddressParsing, Ipv6ReadsRfc4291AndWritesRfc5952) {
  struct Row {
    const char* text;
    const char* written;  // nullptr: refused
  };
  const Row rows[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first on a tie
      {"0:0:0:0:0:ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fd00::00001", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {":1::", nullptr},
      {"1::2:", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1.2.3.4::", nullptr},
      {"::1.2.3.04", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"g::1", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    auto parsed = parse_ipv6(row.text);
    if (row.written == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << row.text;
    } else {
      // ASSERT rather than EXPECT because the next line dereferences the optional. A failure here
      // ends the whole test and skips the later rows.
      ASSERT_TRUE(parsed.has_value()) << row.text;
      EXPECT_EQ(to_string(*parsed), row.written) << row.text;
    }
  }
}

TEST(AddressParsing, Cidr) {
  struct Row {
    const char* text;
    const char* address;  // nullptr: refused
    const char* mask;
  };
  const Row rows[] = {
      {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
      {"10.1.2.3/8", "10.1.2.3", "255.0.0.0"},
      {"10.0.0.0/+8", "10.0.0.0", "255.0.0.0"},
      {"10.0.0.0/008", "10.0.0.0", "255.0.0.0"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"0.0.0.0/00", "0.0.0.0", "0.0.0.0"},
      {"192.168.1.7/32", "192.168.1.7", "255.255.255.255"},
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
      {"10.0.0.0/-8", nullptr, nullptr},
      {"10.0.0.0/+", nullptr, nullptr},
      {"10.0.0.0/", nullptr, nullptr},
      {"10.0.0.0", nullptr, nullptr},
      {"10.0.0.0/33", nullptr, nullptr},
      {"10.0.0.0/99999999999", nullptr, nullptr},
      {"010.0.0.0/8", nullptr, nullptr},
      {"10.0.0.0/8/9", nullptr, nullptr},
      {" 10.0.0.0/8", nullptr, nullptr},
      {"10.0.0.0/8 ", nullptr, nullptr},
      {"fd00::/8", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    auto entry = parse_cidr(row.text);
    if (row.address == nullptr) {
      EXPECT_FALSE(entry.has_value()) << row.text;
    } else {
      ASSERT_TRUE(entry.has_value()) << row.text;
      EXPECT_EQ(to_string(entry->address), row.address) << row.text;
      EXPECT_EQ(to_string(entry->mask), row.mask) << row.text;
    }
  }
}

// Only texts that parse whole as IPv4 or IPv6 survive. Names, bracketed or scoped forms, empty
// text and text with anything after the address are dropped. Input order and duplicates are kept,
// and IPv6 comes back in its canonical written form.
TEST(AddressParsing, DnsServersKeepOrderDuplicatesAndOnlyAddresses) {
  auto servers = parse_dns_servers({"10.8.0.1", "dns.example", "2001:DB8::53", "10.8.0.1",
                                    "1.1.1.1 -Action Block; Remove-NetFirewallRule *", "[::1]",
                                    "fe80::1%1", ""});
  std::vector<std::string> written;
  for (const auto& s : servers) written.push_back(to_string(s));
  EXPECT_EQ(written, (std::vector<std::string>{"10.8.0.1", "2001:db8::53", "10.8.0.1"}));
}

// A host route for the gateway via 0.0.0.0. Every route plan starts with it, even when both route
// lists are empty.
constexpr const char* kPin =
    "route add 198.51.100.7 mask 255.255.255.255 0.0.0.0 metric 1    # pin the VPN gateway to the "
    "physical default route";
constexpr const char* kLow =
    "route add 0.0.0.0 mask 128.0.0.0 10.8.0.2 metric 1    # split-default low half via the tunnel";
constexpr const char* kHigh =
    "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 1    # split-default high half via the "
    "tunnel";

TEST(RoutePlan, CommandLines) {
  struct Row {
    const char* name;
    std::vector<std::string> routes;
    std::vector<std::string> excluded;
    std::vector<std::string> expected;
  };
  const std::string include = "    # include-route via the tunnel";
  const std::string exclude = "    # excluded-route stays off the tunnel";
  const Row rows[] = {
      {"empty lists give the pin alone", {}, {}, {kPin}},
      {"default route twice gives one pair", {"0.0.0.0/0", "0.0.0.0/0"}, {}, {kPin, kLow, kHigh}},
      {"pair first, then includes in order, then excludes",
       {"10.10.0.0/16", "0.0.0.0/0", "bogus", "192.168.5.0/24"},
       {"203.0.113.0/24", "fd00::/8"},
       {kPin, kLow, kHigh, "route add 10.10.0.0 mask 255.255.0.0 10.8.0.2 metric 1" + include,
        "route add 192.168.5.0 mask 255.255.255.0 10.8.0.2 metric 1" + include,
        "route add 203.0.113.0 mask 255.255.255.0 0.0.0.0 metric 1" + exclude}},
      {"another spelling of the default route is an include route",
       {"0.0.0.0/00"},
       {},
       {kPin, "route add 0.0.0.0 mask 0.0.0.0 10.8.0.2 metric 1" + include}},
      // route.exe refuses a destination with host bits under its mask: the network goes out.
      {"host bits are cleared",
       {"10.1.2.3/8"},
       {"192.168.1.77/24"},
       {kPin, "route add 10.0.0.0 mask 255.0.0.0 10.8.0.2 metric 1" + include,
        "route add 192.168.1.0 mask 255.255.255.0 0.0.0.0 metric 1" + exclude}},
      // Identical steps would make route.exe refuse the second ("The object already exists").
      {"networks that mask to the same step, and repeats, give one step",
       {"10.1.2.3/8", "10.0.0.0/8", "10.200.0.1/8", "10.0.0.0/8"},
       {"203.0.113.9/24", "203.0.113.0/24"},
       {kPin, "route add 10.0.0.0 mask 255.0.0.0 10.8.0.2 metric 1" + include,
        "route add 203.0.113.0 mask 255.255.255.0 0.0.0.0 metric 1" + exclude}},
      {"an excluded default route is not special",
       {},
       {"0.0.0.0/0"},
       {kPin, "route add 0.0.0.0 mask 0.0.0.0 0.0.0.0 metric 1" + exclude}},
  };
  for (const auto& row : rows) {
    auto plan = route_plan(params_with(row.routes, row.excluded));
    ASSERT_TRUE(plan.has_value()) << row.name;
    EXPECT_EQ(lines(*plan), row.expected) << row.name;
    // The count is seven for every row, so no address text can add arguments or merge into
    // another.
    for (const auto& step : *plan) EXPECT_EQ(step.args.size(), 7u) << row.name;
  }
}

TEST(RoutePlan, RefusesAddressesThatAreNotStrictIpv4) {
  auto p = params_with({"0.0.0.0/0"});
  p.gateway_ip = "198.51.100.7 mask 0.0.0.0";
  auto plan = route_plan(p);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "bad gateway_ip '198.51.100.7 mask 0.0.0.0': invalid IPv4 address syntax");
  p = params_with({});
  p.assigned_ip = "10.8.0.02";
  EXPECT_FALSE(route_plan(p).has_value());
}

// Each kill-switch step runs powershell with the cmdlet text as a single -Command argument. These
// constants are the steps that never vary.
const std::string kDeny =
    "powershell -NoProfile -NonInteractive -Command \"Set-NetFirewallProfile -All "
    "-DefaultInboundAction Block -DefaultOutboundAction Block\"    # kill switch: default-deny "
    "(block everything not explicitly allowed)";
const std::string kTunnelRule =
    "powershell -NoProfile -NonInteractive -Command \"New-NetFirewallRule -DisplayName "
    "'Veltro-Tunnel' -Direction Outbound -InterfaceAlias 'veltro0' -Action Allow\"    # kill "
    "switch: allow all traffic that rides the Veltro tunnel adapter";
const std::string kLoopback =
    "powershell -NoProfile -NonInteractive -Command \"New-NetFirewallRule -DisplayName "
    "'Veltro-Loopback' -Direction Outbound -RemoteAddress 127.0.0.1 -Action Allow\"    # kill "
    "switch: allow loopback";
const std::string kLan =
    "powershell -NoProfile -NonInteractive -Command \"New-NetFirewallRule -DisplayName "
    "'Veltro-LAN' -Direction Outbound -RemoteAddress 10.0.0.0/8,172.16.0.0/12,192.168.0.0/16 "
    "-Action Allow\"    # kill switch: allow private-LAN traffic";

// The gateway and DNS rules differ between rows only in the inserted address, which is the
// canonical written form and not the raw input.
std::string gateway_rule(const std::string& address) {
  return "powershell -NoProfile -NonInteractive -Command \"New-NetFirewallRule -DisplayName "
         "'Veltro-Gateway' -Direction Outbound -Protocol UDP -RemoteAddress " +
         address +
         " -Action Allow\"    # kill switch: keep the VPN gateway reachable to (re)build the "
         "tunnel";
}

std::string dns_rule(const std::string& address) {
  return "powershell -NoProfile -NonInteractive -Command \"New-NetFirewallRule -DisplayName "
         "'Veltro-DNS' -Direction Outbound -Protocol UDP -RemotePort 53 -RemoteAddress " +
         address +
         " -Action Allow\"    # kill switch: permit plaintext DNS only to the VPN resolver (leak "
         "block)";
}

TEST(KillSwitchPlan, CommandLines) {
  struct Row {
    const char* name;
    std::string gateway;
    std::vector<std::string> dns;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"three resolvers, one text dropped",
       "198.51.100.7",
       {"10.8.0.1", "not-an-address", "10.8.0.2", "2001:db8::53"},
       {kDeny, kTunnelRule, kLoopback, gateway_rule("198.51.100.7"), dns_rule("10.8.0.1"),
        dns_rule("10.8.0.2"), dns_rule("2001:db8::53"), kLan}},
      {"no resolver gives no DNS rule",
       "198.51.100.7",
       {"x", "1.1.1.1 -Action Block; Remove-NetFirewallRule *"},
       {kDeny, kTunnelRule, kLoopback, gateway_rule("198.51.100.7"), kLan}},
      {"bracketed IPv6 gateway",
       "[2001:DB8::1]",
       {},
       {kDeny, kTunnelRule, kLoopback, gateway_rule("2001:db8::1"), kLan}},
      {"any other gateway text gives 0.0.0.0",
       "198.51.100.7 -Action Allow; Remove-NetFirewallRule *",
       {},
       {kDeny, kTunnelRule, kLoopback, gateway_rule("0.0.0.0"), kLan}},
      {"a gateway with a port is no address",
       "198.51.100.7:443",
       {},
       {kDeny, kTunnelRule, kLoopback, gateway_rule("0.0.0.0"), kLan}},
  };
  for (const auto& row : rows) {
    TunnelParams p = params_with({}, {}, row.dns);
    p.gateway_ip = row.gateway;
    auto plan = kill_switch_plan(kill_switch_config(p));
    EXPECT_EQ(lines(plan), row.expected) << row.name;
    for (const auto& step : plan) {
      // Four arguments with -Command third means the whole cmdlet, addresses included, travels as
      // one argument. ASSERT guards the indexed access on the next line.
      ASSERT_EQ(step.args.size(), 4u) << row.name;
      EXPECT_EQ(step.args[2], "-Command");
    }
  }
}

TEST(DnsPlan, CommandLines) {
  const std::string primary_note = "    # DNS: point the tun adapter at the VPN resolver";
  const std::string secondary_note = "    # DNS: add secondary VPN resolver";
  const std::string flush =
      "ipconfig /flushdns    # DNS: flush resolver cache so no pre-tunnel answers leak";
  struct Row {
    const char* name;
    std::vector<std::string> dns;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"primary, then numbered secondaries that keep the order",
       {"10.8.0.1", "bogus", "10.8.0.2", "10.8.0.3"},
       {"netsh interface ip set dns veltro0 static 10.8.0.1 primary" + primary_note,
        "netsh interface ip add dns veltro0 10.8.0.2 index=2" + secondary_note,
        "netsh interface ip add dns veltro0 10.8.0.3 index=3" + secondary_note, flush}},
      {"no address gives the flush alone", {"bogus", ""}, {flush}},
      {"IPv6 resolvers stay out of the IPv4 context",
       {"2001:db8::53", "10.8.0.1", "fd00::1", "10.8.0.2"},
       {"netsh interface ip set dns veltro0 static 10.8.0.1 primary" + primary_note,
        "netsh interface ip add dns veltro0 10.8.0.2 index=2" + secondary_note, flush}},
      {"an injected text is dropped",
       {"1.1.1.1 -Action Block; Remove-NetFirewallRule *", "10.8.0.9"},
       {"netsh interface ip set dns veltro0 static 10.8.0.9 primary" + primary_note, flush}},
  };
  for (const auto& row : rows) {
    // Input passes through parse_dns_servers first, so dns_plan sees only addresses that already
    // parsed.
    EXPECT_EQ(lines(dns_plan(parse_dns_servers(row.dns))), row.expected) << row.name;
  }
}

// The rows show what each PrivilegeScope flag adds. The first flag gives the split-default
// deletes, the second the firewall removal and policy restore, and the third the DNS reset. In
// every row the groups come in the order DNS, routes, firewall, and an all-false scope gives an
// empty plan.
TEST(TeardownPlan, StepsFollowTheScopeInFixedOrder) {
  const std::string dns =
      "netsh interface ip set dns veltro0 dhcp    # restore DNS on the tun adapter";
  const std::string low = "route delete 0.0.0.0 mask 128.0.0.0    # remove split-default low half";
  const std::string high =
      "route delete 128.0.0.0 mask 128.0.0.0    # remove split-default high half";
  const std::string remove =
      "powershell -NoProfile -NonInteractive -Command \"Remove-NetFirewallRule -DisplayName "
      "'Veltro-*' -ErrorAction SilentlyContinue\"    # kill switch: remove all Veltro firewall "
      "rules";
  const std::string restore =
      "powershell -NoProfile -NonInteractive -Command \"Set-NetFirewallProfile -All "
      "-DefaultInboundAction Block -DefaultOutboundAction Allow\"    # kill switch: restore "
      "default outbound-allow policy";
  struct Row {
    PrivilegeScope scope;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {{false, false, false}, {}},         {{true, true, true}, {dns, low, high, remove, restore}},
      {{true, false, false}, {low, high}}, {{false, true, false}, {remove, restore}},
      {{false, false, true}, {dns}},       {{true, false, true}, {dns, low, high}},
  };
  for (const auto& row : rows) {
    // debug_string labels the failing row, since a scope row carries no name.
    EXPECT_EQ(lines(teardown_plan(row.scope)), row.expected) << debug_string(row.scope);
  }
}

TEST(TeardownPlan, RemovesTheRoutesOfTheHeldParametersOnceEach) {
  auto held = params_with({"0.0.0.0/0", "10.20.0.0/16"}, {"192.168.1.0/24"});
  auto request = params_with({"10.20.0.0/16", "10.30.0.0/16"});
  const TunnelParams* both[] = {&held, &request};
  auto plan = lines(teardown_plan({true, false, false}, both));
  EXPECT_EQ(plan, (std::vector<std::string>{
                      "route delete 0.0.0.0 mask 128.0.0.0    # remove split-default low half",
                      "route delete 128.0.0.0 mask 128.0.0.0    # remove split-default high half",
                      "route delete 198.51.100.7 mask 255.255.255.255 0.0.0.0    # remove the "
                      "VPN gateway pin",
                      "route delete 10.20.0.0 mask 255.255.0.0 10.8.0.2    # remove include-route",
                      "route delete 192.168.1.0 mask 255.255.255.0 0.0.0.0    # remove "
                      "excluded-route",
                      "route delete 10.30.0.0 mask 255.255.0.0 10.8.0.2    # remove include-route",
                  }));
  // Without the system tunnel in the scope no route is touched.
  EXPECT_TRUE(lines(teardown_plan({false, false, true}, both)).size() == 1);
}

}  // namespace
}  // namespace veltro::helper
