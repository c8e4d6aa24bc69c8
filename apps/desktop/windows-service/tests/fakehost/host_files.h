// The simulated Windows host's files, shared by the stand-in tools and the tests that drive them:
// a JSON state file (routes, firewall profiles and rules, each adapter's DNS, the resolver-cache
// flush count, injected failures) and an invocation log of JSON strings, one per line. Both live
// in the tool directory and are only touched under the directory's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "veltro/base/result.h"

namespace veltro::fakehost {

struct Route {
  std::string destination;
  std::string mask;
  std::string gateway;
  std::uint32_t metric = 0;
};

struct Profile {
  std::string name;  // Domain, Private, Public
  std::string inbound;
  std::string outbound;
};

struct Rule {
  std::string name;
  std::string direction = "Outbound";
  std::string action = "Allow";
  std::string protocol = "Any";
  std::string remote_address = "Any";
  std::string remote_port = "Any";
  std::string interface_alias = "Any";
};

struct DnsConfig {
  std::string adapter;
  std::string source = "dhcp";  // or "static"
  std::vector<std::string> servers;
};

// The next `times` invocations whose command line begins with `command` exit with `exit_code`
// and write `standard_error`, changing nothing.
struct Fault {
  std::string command;
  int times = 1;
  int exit_code = 1;
  std::string standard_error = "simulated failure";
};

struct HostState {
  std::vector<std::string> adapters;           // one entry per live tunnel adapter, by name
  std::vector<std::string> adapter_addresses;  // the IPv4 address of each, in the same order
  std::vector<Route> routes;
  std::vector<Profile> profiles;
  std::vector<Rule> rules;
  std::vector<DnsConfig> dns;
  int flush_count = 0;
  std::vector<Fault> faults;
};

// A host with a physical default route, the three firewall profiles at inbound Block and outbound
// Allow, and no tunnel adapter.
HostState initial_state();

// The next hop of the physical default route, on the physical adapter's network.
inline constexpr const char* kPhysicalGateway = "192.168.1.1";

// A next hop that some adapter reaches: the physical gateway, an adapter's own address, or
// 0.0.0.0 (on-link).
bool next_hop_held(const HostState& state, const std::string& next_hop);

// An adapter appears (on DHCP DNS) or goes away (its DNS settings with the last one of its
// name).
// The routes through an adapter's address go with the adapter.
void add_adapter(HostState& state, const std::string& name, const std::string& address = {});
void remove_adapter(HostState& state, const std::string& name);

std::filesystem::path state_path(const std::filesystem::path& dir);
std::filesystem::path log_path(const std::filesystem::path& dir);
std::filesystem::path lock_path(const std::filesystem::path& dir);

Result<HostState> read_state(const std::filesystem::path& dir);
Result<void> write_state(const std::filesystem::path& dir, const HostState& state);

Result<void> append_log(const std::filesystem::path& dir, const std::string& entry);
Result<std::vector<std::string>> read_log(const std::filesystem::path& dir);

// Holds the tool directory's lock (an exclusive lock on its lock file) while it lives.
class HostLock {
 public:
  explicit HostLock(const std::filesystem::path& dir);
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::intptr_t handle_ = -1;
};

}  // namespace veltro::fakehost
