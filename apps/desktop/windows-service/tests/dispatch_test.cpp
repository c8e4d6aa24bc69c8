/*
 * Drives dispatch_request against a simulated host and a fake adapter factory, and checks the
 * exact command lines each request runs, their order, what the host holds afterwards and what
 * HelperState keeps. The Dispatch fixture owns the host, the factory, a HelperState built from
 * both, and a log capture. Its send and start helpers feed every request through that one state,
 * so grants and applied features carry from one request to the next. The expected command strings
 * are constants, so apply sequences, undo sequences and injected failures are all matched against
 * the same text. The tests cover the authorization gate, full start and stop, replacement on a
 * second start, address and DNS checks, and a failure at every step of a start.
 */
#include "veltro/helper/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "fake_adapter.h"
#include "log_capture.h"
#include "simulated_host.h"

namespace veltro::helper {

namespace {

using testing::LogCapture;
using testing::SimulatedHost;

// Every firewall command is a PowerShell command line with this prefix; the two profile commands
// differ only in the outbound default, Block while the kill switch is on and Allow once it is
// undone.
const std::string kPs = "powershell -NoProfile -NonInteractive -Command ";
const std::string kDenyAll =
    kPs + "Set-NetFirewallProfile -All -DefaultInboundAction Block -DefaultOutboundAction Block";
const std::string kRestore =
    kPs + "Set-NetFirewallProfile -All -DefaultInboundAction Block -DefaultOutboundAction Allow";
// One removal by the 'Veltro-*' pattern takes away every rule the starts added, however many times
// each rule was added.
const std::string kRemoveRules =
    kPs + "Remove-NetFirewallRule -DisplayName 'Veltro-*' -ErrorAction SilentlyContinue";
const std::string kTunnelRule = kPs +
                                "New-NetFirewallRule -DisplayName 'Veltro-Tunnel' -Direction "
                                "Outbound -InterfaceAlias 'veltro0' -Action Allow";
const std::string kLoopbackRule = kPs +
                                  "New-NetFirewallRule -DisplayName 'Veltro-Loopback' -Direction "
                                  "Outbound -RemoteAddress 127.0.0.1 -Action Allow";
const std::string kLanRule = kPs +
                             "New-NetFirewallRule -DisplayName 'Veltro-LAN' -Direction Outbound "
                             "-RemoteAddress 10.0.0.0/8,172.16.0.0/12,192.168.0.0/16 -Action Allow";
std::string gateway_rule(const std::string& ip) {
  return kPs +
         "New-NetFirewallRule -DisplayName 'Veltro-Gateway' -Direction Outbound -Protocol UDP "
         "-RemoteAddress " +
         ip + " -Action Allow";
}
std::string dns_rule(const std::string& ip) {
  return kPs +
         "New-NetFirewallRule -DisplayName 'Veltro-DNS' -Direction Outbound -Protocol UDP "
         "-RemotePort 53 -RemoteAddress " +
         ip + " -Action Allow";
}
// The undo puts the adapter's DNS back to DHCP before any other step.
const std::string kDnsDhcp = "netsh interface ip set dns veltro0 dhcp";
const std::string kDeleteLow = "route delete 0.0.0.0 mask 128.0.0.0";
const std::string kDeleteHigh = "route delete 128.0.0.0 mask 128.0.0.0";
const std::string kDeletePin = "route delete 198.51.100.7 mask 255.255.255.255 0.0.0.0";
const std::string kDeleteInclude = "route delete 10.20.0.0 mask 255.255.0.0 10.8.0.2";
const std::string kDeleteExclude = "route delete 192.168.1.0 mask 255.255.255.0 0.0.0.0";
// The route the simulated host holds before any start; after every stop the tests expect it to be
// the host's only route.
const std::string kPhysicalDefault = "0.0.0.0/0.0.0.0 via 192.168.1.1 metric 25";

// Checked never to appear in any log message or field.
constexpr const char* kToken = "s3cr3t-session-token";

TunnelParams standard_params() {
  TunnelParams p;
  p.session_token = SessionToken(kToken);
  p.assigned_ip = "10.8.0.2";
  p.gateway_ip = "198.51.100.7";
  p.prefix_len = 24;
  p.mtu = 1400;
  p.dns_servers = {"10.8.0.1", "10.8.0.2", "10.8.0.3"};
  p.routes = {"0.0.0.0/0", "10.20.0.0/16"};
  p.excluded_routes = {"192.168.1.0/24"};
  return p;
}

// Fields are in the order the log prints them: system_tunnel, kill_switch, system_dns.
constexpr PrivilegeScope kAll{true, true, true};
constexpr PrivilegeScope kNone{false, false, false};
constexpr PrivilegeScope kTunnel{true, false, false};
constexpr PrivilegeScope kKill{false, true, false};
constexpr PrivilegeScope kDns{false, false, true};

class Dispatch : public ::testing::Test {
 protected:
  // Every request goes through the fixture's one state, so each test is a sequence of requests on
  // it.
  HelperResponse send(HelperRequest request) { return dispatch_request(std::move(request), state); }
  HelperResponse start(PrivilegeScope scope, TunnelParams params = standard_params()) {
    return send(StartTunnel{std::move(params), scope});
  }
  // Clamps `from` to the log's size, so an index past the end gives an empty list.
  std::vector<std::string> log_since(std::size_t from) const {
    auto all = host.log();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Routes are listed as "destination/mask via hop metric n"; only the two halves of the default
  // route have the mask 128.0.0.0.
  bool has_split_default() const {
    auto routes = host.routes();
    return std::any_of(routes.begin(), routes.end(), [](const std::string& r) {
      return r.find("/128.0.0.0 ") != std::string::npos;
    });
  }

  // Declaration order is initialisation order: the factory takes the host's adapter hook, and the
  // state takes the host's tools and the factory, so host must stay first and state must stay
  // after adapters.
  SimulatedHost host;
  std::shared_ptr<FakeAdapterFactory> adapters =
      std::make_shared<FakeAdapterFactory>(host.adapter_hook());
  HelperState state{host.tools(), adapters};
  LogCapture capture;
};

TEST_F(Dispatch, PingAndQueryTouchNothing) {
  // Neither request runs a command or writes a log event.
  EXPECT_EQ(send(Ping{}), HelperResponse(Pong{"0.1.0"}));
  EXPECT_EQ(send(QueryStatus{}), HelperResponse(Ok{kNone}));
  EXPECT_TRUE(host.log().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Dispatch, AuthorizationGate) {
  // authorize with nothing set still logs and answers ok.
  EXPECT_EQ(send(Authorize{kNone}), HelperResponse(Ok{kNone}));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "scope authorized");
  EXPECT_EQ(
      capture.events()[0].fields,
      (std::vector<log::Field>{
          {"authorized",
           "PrivilegeScope { system_tunnel: false, kill_switch: false, system_dns: false }"}}));

  // Only the features asked for and not granted are missing; nothing runs.
  send(Authorize{kKill});
  capture.clear();
  // Authorize{kKill} has granted only the kill switch, so of the requested kill_switch and
  // system_dns only system_dns is reported missing.
  EXPECT_EQ(start({false, true, true}), HelperResponse(Unauthorized{kDns}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "WARN veltro_helper_svc::dispatch: StartTunnel refused — scope "
                                 "not authorized"}));
  // The missing scope is also the single field of the warning event.
  EXPECT_EQ(capture.events()[0].fields[0].value,
            "PrivilegeScope { system_tunnel: false, kill_switch: false, system_dns: true }");
  EXPECT_TRUE(host.log().empty());
  EXPECT_EQ(state.applied, kNone);
  EXPECT_FALSE(state.params.has_value());

  // An empty scope passes the gate, runs nothing and keeps its parameters.
  EXPECT_EQ(start(kNone), HelperResponse(Ok{kNone}));
  EXPECT_TRUE(host.log().empty());
  ASSERT_TRUE(state.params.has_value());
  EXPECT_EQ(state.params->session_token.reveal(), kToken);
}

TEST_F(Dispatch, FullStartAppliesInOrderAndStopUndoesIt) {
  send(Authorize{kAll});
  EXPECT_EQ(start(kAll), HelperResponse(Ok{kAll}));
  // Apply order: the default deny, the allow rules (one DNS rule per server), the LAN rule, the
  // adapter, the gateway pin, the split default, the include and exclude routes, then the DNS
  // servers by index and a flush.
  const std::vector<std::string> apply = {
      kDenyAll,
      kTunnelRule,
      kLoopbackRule,
      gateway_rule("198.51.100.7"),
      dns_rule("10.8.0.1"),
      dns_rule("10.8.0.2"),
      dns_rule("10.8.0.3"),
      kLanRule,
      "adapter create #1 veltro0 10.8.0.2/24 mtu 1400",
      "route add 198.51.100.7 mask 255.255.255.255 0.0.0.0 metric 1",
      "route add 0.0.0.0 mask 128.0.0.0 10.8.0.2 metric 1",
      "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 1",
      "route add 10.20.0.0 mask 255.255.0.0 10.8.0.2 metric 1",
      "route add 192.168.1.0 mask 255.255.255.0 0.0.0.0 metric 1",
      "netsh interface ip set dns veltro0 static 10.8.0.1 primary",
      "netsh interface ip add dns veltro0 10.8.0.2 index=2",
      "netsh interface ip add dns veltro0 10.8.0.3 index=3",
      "ipconfig /flushdns",
  };
  EXPECT_EQ(host.log(), apply);
  EXPECT_EQ(host.rule_names(),
            (std::vector<std::string>{"Veltro-Tunnel", "Veltro-Loopback", "Veltro-Gateway",
                                      "Veltro-DNS", "Veltro-DNS", "Veltro-DNS", "Veltro-LAN"}));
  EXPECT_EQ(host.profiles(), "in=Block out=Block");
  EXPECT_EQ(host.dns("veltro0"), "static 10.8.0.1,10.8.0.2,10.8.0.3");
  EXPECT_EQ(host.flush_count(), 1);
  EXPECT_EQ(host.adapters(), (std::vector<std::string>{"veltro0"}));
  EXPECT_TRUE(has_split_default());
  EXPECT_EQ(state.applied, kAll);

  EXPECT_EQ(send(StopTunnel{}), HelperResponse(Ok{kNone}));
  // Stop undoes DNS first, then the routes, then the firewall rules and profile, and closes the
  // adapter last.
  EXPECT_EQ(log_since(apply.size()),
            (std::vector<std::string>{kDnsDhcp, kDeleteLow, kDeleteHigh, kDeletePin, kDeleteInclude,
                                      kDeleteExclude, kRemoveRules, kRestore, "adapter close #1"}));
  EXPECT_TRUE(host.rule_names().empty());
  EXPECT_EQ(host.profiles(), "in=Block out=Allow");
  EXPECT_FALSE(has_split_default());
  EXPECT_TRUE(host.adapters().empty());
  // The grant survives the stop; only the applied features and the parameters are cleared.
  EXPECT_EQ(state.authorized, kAll);
  EXPECT_FALSE(state.params.has_value());
  // The pin, include and exclude routes go too: the route table is as it was before the start.
  EXPECT_EQ(host.routes(), (std::vector<std::string>{kPhysicalDefault}));

  const std::vector<std::string> events = capture.lines();
  EXPECT_NE(
      std::find(events.begin(), events.end(), "INFO veltro_helper_svc::winnet: WinTUN adapter up"),
      events.end());
  EXPECT_EQ(events.back(), "INFO veltro_helper_svc::winnet: WinTUN adapter released");
  // Every event is searched for the token, in its message and in each field value.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(kToken), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(kToken), std::string::npos);
    // The adapter-up event carries the adapter name, address and MTU as fields, matching the
    // parameters.
    if (e.message == "WinTUN adapter up") {
      EXPECT_EQ(e.fields, (std::vector<log::Field>{
                              {"adapter", "veltro0"}, {"addr", "10.8.0.2"}, {"mtu", "1400"}}));
    }
  }
}

TEST_F(Dispatch, StartStopStartLeavesTheRouteTableAsItWas) {
  send(Authorize{kAll});
  ASSERT_EQ(start(kAll), HelperResponse(Ok{kAll}));
  ASSERT_EQ(send(StopTunnel{}), HelperResponse(Ok{kNone}));
  EXPECT_EQ(host.routes(), (std::vector<std::string>{kPhysicalDefault}));
  // The host refuses a route that exists: this start passes only because the stop removed them.
  ASSERT_EQ(start(kAll), HelperResponse(Ok{kAll}));
  ASSERT_EQ(send(StopTunnel{}), HelperResponse(Ok{kNone}));
  EXPECT_EQ(host.routes(), (std::vector<std::string>{kPhysicalDefault}));
}

TEST_F(Dispatch, ASecondStartReplacesTheRoutesOfTheFirst) {
  send(Authorize{kTunnel});
  ASSERT_EQ(start(kTunnel), HelperResponse(Ok{kTunnel}));
  auto second = standard_params();
  second.routes = {"10.30.0.0/16"};
  ASSERT_EQ(start(kTunnel, second), HelperResponse(Ok{kTunnel}));
  EXPECT_EQ(host.routes(),
            (std::vector<std::string>{kPhysicalDefault,
                                      "198.51.100.7/255.255.255.255 via 0.0.0.0 metric 1",
                                      "10.30.0.0/255.255.0.0 via 10.8.0.2 metric 1",
                                      "192.168.1.0/255.255.255.0 via 0.0.0.0 metric 1"}));
  send(StopTunnel{});
  EXPECT_EQ(host.routes(), (std::vector<std::string>{kPhysicalDefault}));
}

TEST_F(Dispatch, TheSimulatedHostRefusesWhatRouteExeRefuses) {
  const auto tools = host.tools();
  // Runs one route step straight through run_step, without dispatch, so the host's own refusals
  // can be checked.
  auto add = [&](std::string destination, std::string next_hop) {
    return run_step(
        Step{"route", {"add", destination, "mask", "255.255.0.0", next_hop, "metric", "1"}, ""},
        tools);
  };
  EXPECT_TRUE(add("10.40.0.0", "0.0.0.0"));
  // A duplicate route fails; the text is built by run_step from the program name, exit_status_text
  // for code 1 and the trimmed standard error.
  EXPECT_EQ(
      add("10.40.0.0", "0.0.0.0"),
      StepResult(std::unexpected(
          "route exited exit code: 1: The route addition failed: The object already exists.")));
  // A next hop that no adapter holds.
  EXPECT_FALSE(add("10.50.0.0", "10.8.0.2"));
  // With an adapter holding it, and gone again with the adapter.
  send(Authorize{kTunnel});
  auto p = standard_params();
  p.routes = {};
  p.excluded_routes = {};
  ASSERT_EQ(start(kTunnel, p), HelperResponse(Ok{kTunnel}));
  EXPECT_TRUE(add("10.50.0.0", "10.8.0.2"));
  // Dropping the adapter directly, not through a request, must also drop every route whose next
  // hop is its address.
  state.adapter.reset();
  for (const auto& route : host.routes()) EXPECT_EQ(route.find("via 10.8.0.2"), std::string::npos);
}

// An adapter factory whose creation throws, as a thread or process start may.
class ThrowingFactory : public AdapterFactory {
 public:
  // Throws instead of returning an error, so the start meets an exception in the middle of its
  // steps.
  Result<AdapterHandle> create(const AdapterSettings&) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread creation");
  }
};

TEST_F(Dispatch, AnExceptionDuringStartIsAFailedStepWithTheUndo) {
  HelperState throwing{host.tools(), std::make_shared<ThrowingFactory>()};
  dispatch_request(Authorize{kAll}, throwing);
  auto response = dispatch_request(StartTunnel{standard_params(), kAll}, throwing);
  ASSERT_TRUE(std::holds_alternative<Failed>(response));
  // The Failed text starts with what the system_error carried; the rest of the text is not
  // compared.
  EXPECT_TRUE(
      std::get<Failed>(response).message.starts_with("start_tunnel failed: thread creation"))
      << std::get<Failed>(response).message;
  // The kill switch that went before is undone.
  EXPECT_TRUE(host.rule_names().empty());
  // The outbound profile is back to Allow, which shows the default deny was run and then undone.
  EXPECT_EQ(host.profiles(), "in=Block out=Allow");
  EXPECT_EQ(throwing.applied, kNone);
}

TEST_F(Dispatch, StopWithNothingAppliedRunsNothing) {
  // With nothing applied, no undo step runs and nothing is logged.
  EXPECT_EQ(send(StopTunnel{}), HelperResponse(Ok{kNone}));
  EXPECT_TRUE(host.log().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Dispatch, DeauthorizeOfAPart) {
  send(Authorize{kAll});
  ASSERT_EQ(start({true, false, true}), HelperResponse(Ok{{true, false, true}}));
  const auto before = host.log().size();

  // Authorised but not applied: the grant goes, nothing runs, the parameters stay.
  EXPECT_EQ(send(Deauthorize{kKill}), HelperResponse(Ok{{true, false, true}}));
  EXPECT_EQ(host.log().size(), before);
  EXPECT_TRUE(state.params.has_value());
  EXPECT_EQ(state.authorized, (PrivilegeScope{true, false, true}));

  // The system tunnel while DNS is also applied: only the routes and the adapter go.
  EXPECT_EQ(send(Deauthorize{kTunnel}), HelperResponse(Ok{kDns}));
  EXPECT_EQ(log_since(before),
            (std::vector<std::string>{kDeleteLow, kDeleteHigh, kDeletePin, kDeleteInclude,
                                      kDeleteExclude, "adapter close #1"}));
  EXPECT_FALSE(state.params.has_value());
  EXPECT_EQ(state.authorized, kDns);
  EXPECT_EQ(state.adapter, nullptr);

  // A start for the withdrawn feature is refused.
  EXPECT_EQ(start(kTunnel), HelperResponse(Unauthorized{kTunnel}));
}

TEST_F(Dispatch, AuthorisationAndAppliedFeaturesCarryAcrossRequests) {
  // with_state hands a callable the state that all of this object's dispatch calls share, used
  // here to read the grant.
  SharedHelperState shared(host.tools(), adapters);
  shared.dispatch(Authorize{kKill});
  EXPECT_EQ(shared.dispatch(StartTunnel{standard_params(), kKill}), HelperResponse(Ok{kKill}));
  // A later client sees what the first one left.
  EXPECT_EQ(shared.dispatch(QueryStatus{}), HelperResponse(Ok{kKill}));
  EXPECT_EQ(shared.with_state([](HelperState& s) { return s.authorized; }), kKill);
  EXPECT_EQ(shared.dispatch(StopTunnel{}), HelperResponse(Ok{kNone}));
}

TEST_F(Dispatch, RepeatedKillSwitchDoublesRulesAndStopRemovesThemAll) {
  send(Authorize{kKill});
  auto params = standard_params();
  params.dns_servers = {};
  ASSERT_EQ(start(kKill, params), HelperResponse(Ok{kKill}));
  ASSERT_EQ(start(kKill, params), HelperResponse(Ok{kKill}));
  // With no DNS servers, each kill-switch start adds four rules (tunnel, loopback, gateway, LAN),
  // so two starts leave eight, and the single pattern removal clears them all.
  EXPECT_EQ(host.rule_names().size(), 8u);
  send(StopTunnel{});
  EXPECT_TRUE(host.rule_names().empty());
  EXPECT_EQ(host.profiles(), "in=Block out=Allow");
}

TEST_F(Dispatch, ASecondTunnelReplacesTheAdapterAfterCreatingTheNewOne) {
  send(Authorize{kTunnel});
  ASSERT_EQ(start(kTunnel), HelperResponse(Ok{kTunnel}));
  auto second = standard_params();
  second.assigned_ip = "10.9.0.5";
  second.mtu = 1280;
  ASSERT_EQ(start(kTunnel, second), HelperResponse(Ok{kTunnel}));
  auto journal = adapters->journal();
  // The journal shows adapter #2 created before #1 is closed, and only #2 is left open.
  EXPECT_EQ(journal, (std::vector<std::string>{"adapter create #1 veltro0 10.8.0.2/24 mtu 1400",
                                               "adapter create #2 veltro0 10.9.0.5/24 mtu 1280",
                                               "adapter close #1"}));
  ASSERT_EQ(adapters->open_adapters().size(), 1u);
  EXPECT_EQ(adapters->open_adapters()[0].id, 2);
  EXPECT_EQ(state.params->assigned_ip, "10.9.0.5");
}

TEST_F(Dispatch, AddressChecks) {
  send(Authorize{kAll});
  struct Row {
    const char* name;
    PrivilegeScope scope;
    std::string gateway;
    std::string assigned;
    std::string message;
    bool steps_ran;
  };
  // steps_ran tells the two outcomes apart. When false, the check refuses before any command runs
  // and the earlier tunnel stays as it was. When true, commands ran first and the failure then
  // undoes everything, the earlier tunnel too. The gateway is refused whether the tunnel or the
  // kill switch asks for it, injected text included; the assigned address is refused at 15
  // characters with leading zeros and at 16 characters.
  const Row rows[] = {
      {"gateway with the tunnel", kTunnel, "gw.example", "10.8.0.2",
       "bad gateway_ip 'gw.example': invalid IPv4 address syntax", false},
      {"gateway with the kill switch", kKill,
       "198.51.100.7 -Action Allow; Remove-NetFirewallRule *", "10.8.0.2",
       "bad gateway_ip '198.51.100.7 -Action Allow; Remove-NetFirewallRule *': invalid IPv4 "
       "address syntax",
       false},
      {"assigned address too long",
       {true, true, false},
       "198.51.100.7",
       "010.008.000.002",
       "bad assigned_ip '010.008.000.002': invalid IPv4 address syntax",
       true},
      {"assigned address of 16 characters", kTunnel, "198.51.100.7", "100.100.100.1000",
       "bad assigned_ip '100.100.100.1000': invalid IPv4 address syntax", true},
  };
  for (const auto& row : rows) {
    // A tunnel from before, so that "changes nothing" and "undoes" can be told apart.
    ASSERT_EQ(start(kTunnel), HelperResponse(Ok{kTunnel})) << row.name;
    const auto before = host.log().size();
    auto p = standard_params();
    p.gateway_ip = row.gateway;
    p.assigned_ip = row.assigned;
    EXPECT_EQ(start(row.scope, p), HelperResponse(Failed{row.message})) << row.name;
    if (row.steps_ran) {
      EXPECT_GT(host.log().size(), before) << row.name;
      EXPECT_EQ(state.applied, kNone) << row.name;
      EXPECT_FALSE(state.params.has_value()) << row.name;
      EXPECT_EQ(state.adapter, nullptr) << row.name;
    } else {
      EXPECT_EQ(host.log().size(), before) << row.name;
      EXPECT_EQ(state.applied, kTunnel) << row.name;
      EXPECT_TRUE(state.params.has_value()) << row.name;
      EXPECT_NE(state.adapter, nullptr) << row.name;
    }
    // Stops after every row so that the next row starts from an empty host.
    send(StopTunnel{});
  }
}

TEST_F(Dispatch, AdapterCreationFailures) {
  send(Authorize{kTunnel});
  auto p = standard_params();
  // 33 fails in create_adapter before the factory is asked, so the journal stays empty and no
  // adapter-up line is logged.
  p.prefix_len = 33;
  EXPECT_EQ(start(kTunnel, p),
            HelperResponse(
                Failed{"WinTUN adapter create failed (is wintun.dll present?): invalid IP prefix "
                       "length"}));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("WinTUN adapter up"), std::string::npos);
  }
  EXPECT_TRUE(adapters->journal().empty());
}

TEST_F(Dispatch, DnsVariants) {
  send(Authorize{kAll});
  struct Row {
    const char* name;
    std::vector<std::string> dns;
    std::vector<std::string> dns_steps;
    std::string host_dns;
  };
  // Entries that are not IPv4 addresses are dropped: an empty list runs no DNS step, a list with
  // no valid entry runs only the flush, and the host's DNS stays dhcp in both cases.
  const Row rows[] = {
      {"empty list: no DNS step at all", {}, {}, "dhcp"},
      {"no address: the flush alone", {"resolver.example", ""}, {"ipconfig /flushdns"}, "dhcp"},
      {"an injected entry is dropped",
       {"1.1.1.1 -Action Block; Remove-NetFirewallRule *", "10.8.0.9"},
       {"netsh interface ip set dns veltro0 static 10.8.0.9 primary", "ipconfig /flushdns"},
       "static 10.8.0.9"},
      {"order is kept from the third server on",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       {"netsh interface ip set dns veltro0 static 10.0.0.1 primary",
        "netsh interface ip add dns veltro0 10.0.0.2 index=2",
        "netsh interface ip add dns veltro0 10.0.0.3 index=3",
        "netsh interface ip add dns veltro0 10.0.0.4 index=4", "ipconfig /flushdns"},
       "static 10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4"},
  };
  for (const auto& row : rows) {
    auto p = standard_params();
    p.dns_servers = row.dns;
    // Empty route lists keep the route steps out of the way; the filter below keeps only the netsh
    // and ipconfig lines.
    p.routes = {};
    p.excluded_routes = {};
    const auto before = host.log().size();
    EXPECT_EQ(start({true, false, true}, p), HelperResponse(Ok{{true, false, true}})) << row.name;
    auto steps = log_since(before);
    std::erase_if(steps, [](const std::string& s) {
      return !s.starts_with("netsh") && !s.starts_with("ipconfig");
    });
    EXPECT_EQ(steps, row.dns_steps) << row.name;
    EXPECT_EQ(host.dns("veltro0"), row.host_dns) << row.name;
  }
  // The injected command text must never reach any command line the host ran.
  for (const auto& line : host.log()) {
    EXPECT_EQ(line.find("Remove-NetFirewallRule *"), std::string::npos) << line;
  }
}

// A failure at any step of a full start undoes the whole requested scope.
struct FailureRow {
  const char* name;
  std::string failing_command;  // empty: the adapter creation fails
  std::string message;
  // Whether the adapter exists when the step fails, which adds its close to the expected undo.
  bool adapter_created;
};

// Lets gtest print a row by its name alone.
void PrintTo(const FailureRow& row, std::ostream* os) {
  *os << row.name;
}

class FailedStart : public Dispatch, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailedStart, UndoesTheWholeScope) {
  const auto& row = GetParam();
  send(Authorize{kAll});
  // An empty command makes the factory fail its next creation instead of failing a host command.
  if (row.failing_command.empty()) {
    adapters->fail_next("simulated adapter failure");
  } else {
    // The padded standard error comes back as "simulated failure" because run_step trims the
    // whitespace around it.
    host.fail(row.failing_command, 1, 1, "  simulated failure \n");
  }
  const auto response = start(kAll);
  EXPECT_EQ(response, HelperResponse(Failed{row.message})) << serialize_response(response);

  EXPECT_EQ(state.applied, kNone);
  EXPECT_FALSE(state.params.has_value());
  EXPECT_EQ(state.adapter, nullptr);
  // The failure clears what was applied, not what was granted.
  EXPECT_EQ(state.authorized, kAll);
  EXPECT_TRUE(host.rule_names().empty());
  EXPECT_EQ(host.profiles(), "in=Block out=Allow");
  EXPECT_FALSE(has_split_default());
  EXPECT_TRUE(host.adapters().empty());
  EXPECT_TRUE(adapters->open_adapters().empty());

  // The undo: DNS, routes, firewall, then the adapter.
  auto log = host.log();
  // The undo starts at the first DHCP reset; everything from there on is compared.
  auto undo = std::find_if(log.begin(), log.end(),
                           [](const std::string& s) { return s.starts_with(kDnsDhcp); });
  ASSERT_NE(undo, log.end());
  std::vector<std::string> tail(undo, log.end());
  // Any " => " tail on a logged line is cut so that only the commands are compared.
  for (auto& s : tail) s = s.substr(0, s.find(" => "));
  std::vector<std::string> expected = {kDnsDhcp,       kDeleteLow,     kDeleteHigh,  kDeletePin,
                                       kDeleteInclude, kDeleteExclude, kRemoveRules, kRestore};
  // Rows from the gateway pin on fail after the adapter was created, so its close ends the undo.
  if (row.adapter_created) expected.push_back("adapter close #1");
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(host.routes(), (std::vector<std::string>{kPhysicalDefault}));
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, FailedStart,
    ::testing::Values(
        FailureRow{"default deny", kDenyAll, "powershell exited exit code: 1: simulated failure",
                   false},
        FailureRow{"tunnel rule", kTunnelRule, "powershell exited exit code: 1: simulated failure",
                   false},
        FailureRow{"loopback rule", kLoopbackRule,
                   "powershell exited exit code: 1: simulated failure", false},
        FailureRow{"gateway rule", gateway_rule("198.51.100.7"),
                   "powershell exited exit code: 1: simulated failure", false},
        FailureRow{"second DNS rule", dns_rule("10.8.0.2"),
                   "powershell exited exit code: 1: simulated failure", false},
        FailureRow{"LAN rule", kLanRule, "powershell exited exit code: 1: simulated failure",
                   false},
        FailureRow{"adapter", "",
                   "WinTUN adapter create failed (is wintun.dll present?): simulated adapter "
                   "failure",
                   false},
        FailureRow{"gateway pin", "route add 198.51.100.7",
                   "route exited exit code: 1: simulated failure", true},
        FailureRow{"split low", "route add 0.0.0.0 mask 128.0.0.0",
                   "route exited exit code: 1: simulated failure", true},
        FailureRow{"split high", "route add 128.0.0.0",
                   "route exited exit code: 1: simulated failure", true},
        FailureRow{"include route", "route add 10.20.0.0",
                   "route exited exit code: 1: simulated failure", true},
        FailureRow{"exclude route", "route add 192.168.1.0",
                   "route exited exit code: 1: simulated failure", true},
        FailureRow{"primary DNS", "netsh interface ip set dns veltro0 static",
                   "netsh exited exit code: 1: simulated failure", true},
        FailureRow{"third DNS", "netsh interface ip add dns veltro0 10.8.0.3",
                   "netsh exited exit code: 1: simulated failure", true},
        FailureRow{"flush", "ipconfig /flushdns", "ipconfig exited exit code: 1: simulated failure",
                   true}),
    [](const ::testing::TestParamInfo<FailureRow>& row_info) {
      // gtest test names may hold only letters, digits and underscores, so "gateway pin" becomes
      // "gateway_pin".
      std::string name = row_info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(Dispatch, FailedStartReleasesAnAdapterFromAnEarlierRequest) {
  send(Authorize{kAll});
  ASSERT_EQ(start(kTunnel), HelperResponse(Ok{kTunnel}));
  // The second start also asks for the kill switch and fails at its tunnel rule, before any new
  // adapter is made.
  host.fail(kTunnelRule);
  EXPECT_EQ(start({true, true, false}),
            HelperResponse(Failed{"powershell exited exit code: 1: simulated failure"}));
  // No new adapter; the old one is released; both flags are clear.
  EXPECT_EQ(adapters->journal(),
            (std::vector<std::string>{"adapter create #1 veltro0 10.8.0.2/24 mtu 1400",
                                      "adapter close #1"}));
  EXPECT_EQ(state.applied, kNone);
  EXPECT_FALSE(state.params.has_value());
  EXPECT_TRUE(host.rule_names().empty());
  EXPECT_FALSE(has_split_default());
}

TEST_F(Dispatch, TeardownFailuresNeverFailARequest) {
  send(Authorize{kAll});
  const auto started = start(kAll);
  ASSERT_EQ(started, HelperResponse(Ok{kAll})) << serialize_response(started);
  // Five of the teardown commands fail; run_undo_plan logs each one as a warning and keeps going,
  // so the stop still answers Ok.
  for (const auto& c : {kDnsDhcp, kDeleteLow, kDeleteHigh, kRemoveRules, kRestore}) {
    host.fail(c);
  }
  EXPECT_EQ(send(StopTunnel{}), HelperResponse(Ok{kNone}));
  int warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.starts_with("WARN") ? 1 : 0;
  EXPECT_EQ(warnings, 5);
  // The adapter is released even though steps before it failed.
  EXPECT_EQ(state.adapter, nullptr);
}

}  // namespace
}  // namespace veltro::helper
