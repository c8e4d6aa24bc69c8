/*
 * Gives each test a private directory that holds the fake host tool under the names route, netsh,
 * ipconfig and powershell, together with the state file and log those tools share with the test.
 * Every read or write of the state or log happens under a HostLock on that directory, so a test
 * and a running tool never interleave. update reads, changes and writes back under one lock, and
 * every view rebuilds its text from a fresh read.
 */
#include "simulated_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace veltro::helper::testing {

namespace fs = std::filesystem;
using fakehost::HostLock;
using fakehost::HostState;

SimulatedHost::SimulatedHost()
    : adapter_names_(std::make_shared<std::map<std::string, std::string>>()) {
  // The random number keeps directory names apart across processes; the counter keeps them apart
  // within one.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  dir_ = fs::temp_directory_path() /
         ("veltro-host-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  fs::create_directories(dir_);
  const fs::path tool = VELTRO_FAKEHOST_PATH;
  for (const char* name : {"route", "netsh", "ipconfig", "powershell"}) {
#ifdef _WIN32
    fs::copy_file(tool, dir_ / (std::string(name) + ".exe"));
#else
    fs::create_symlink(tool, dir_ / name);
#endif
  }
  auto written = fakehost::write_state(dir_, fakehost::initial_state());
  // Recorded as a test failure without throwing, so construction still completes.
  if (!written) ADD_FAILURE() << written.error().chain();
}

SimulatedHost::~SimulatedHost() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

HostState SimulatedHost::state() const {
  HostLock lock(dir_);
  auto s = fakehost::read_state(dir_);
  if (!s) {
    ADD_FAILURE() << s.error().chain();
    // A default HostState is returned after recording the failure, so callers go on with empty
    // views.
    return {};
  }
  return *s;
}

void SimulatedHost::update(const std::function<void(HostState&)>& change) {
  // The lock spans read, change and write, so no tool invocation can write in between and have its
  // change lost.
  HostLock lock(dir_);
  auto s = fakehost::read_state(dir_);
  if (!s) {
    ADD_FAILURE() << s.error().chain();
    return;
  }
  change(*s);
  if (auto w = fakehost::write_state(dir_, *s); !w) ADD_FAILURE() << w.error().chain();
}

void SimulatedHost::fail(std::string command, int times, int exit_code,
                         std::string standard_error) {
  update([&](HostState& s) {
    s.faults.push_back({std::move(command), times, exit_code, std::move(standard_error)});
  });
}

std::vector<std::string> SimulatedHost::log() const {
  HostLock lock(dir_);
  auto entries = fakehost::read_log(dir_);
  if (!entries) {
    ADD_FAILURE() << entries.error().chain();
    return {};
  }
  return *entries;
}

void SimulatedHost::note(const std::string& entry) {
  HostLock lock(dir_);
  if (auto a = fakehost::append_log(dir_, entry); !a) ADD_FAILURE() << a.error().chain();
}

std::function<void(const std::string&)> SimulatedHost::adapter_hook() {
  // The lambda captures this, so the SimulatedHost must outlive the hook.
  return [this, names = adapter_names_](const std::string& event) {
    // "adapter create #1 veltro0 10.8.0.2/24 mtu 1400" or "adapter close #1"
    constexpr std::string_view kCreate = "adapter create #";
    constexpr std::string_view kClose = "adapter close #";
    if (event.starts_with(kCreate)) {
      auto rest = event.substr(kCreate.size());
      auto space = rest.find(' ');
      auto id = rest.substr(0, space);
      auto name_end = rest.find(' ', space + 1);
      auto name = rest.substr(space + 1, name_end - space - 1);
      auto cidr = rest.substr(name_end + 1, rest.find(' ', name_end + 1) - name_end - 1);
      auto address = cidr.substr(0, cidr.find('/'));
      (*names)[id] = name;
      update([&](HostState& s) { fakehost::add_adapter(s, name, address); });
    } else if (event.starts_with(kClose)) {
      auto id = event.substr(kClose.size());
      // An unknown id makes operator[] insert and use an empty name.
      update([&](HostState& s) { fakehost::remove_adapter(s, (*names)[id]); });
    }
    // Every event is logged after its state change, including unrecognised ones.
    note(event);
  };
}

std::vector<std::string> SimulatedHost::routes() const {
  std::vector<std::string> out;
  for (const auto& r : state().routes) {
    out.push_back(r.destination + "/" + r.mask + " via " + r.gateway + " metric " +
                  std::to_string(r.metric));
  }
  return out;
}

std::vector<std::string> SimulatedHost::rule_names() const {
  std::vector<std::string> out;
  for (const auto& r : state().rules) out.push_back(r.name);
  return out;
}

std::string SimulatedHost::profiles() const {
  auto s = state();
  std::string first;
  std::string all;
  for (const auto& p : s.profiles) {
    auto text = "in=" + p.inbound + " out=" + p.outbound;
    if (first.empty()) first = text;
    if (!all.empty()) all += "; ";
    all += p.name + " " + text;
  }
  for (const auto& p : s.profiles) {
    // One differing profile returns the full "name in=.. out=.." list; with no profiles the result
    // is empty.
    if ("in=" + p.inbound + " out=" + p.outbound != first) return all;
  }
  return first;
}

std::string SimulatedHost::dns(const std::string& adapter) const {
  for (const auto& d : state().dns) {
    if (d.adapter != adapter) continue;
    // Only the first entry for the adapter counts.
    if (d.source == "dhcp") return "dhcp";
    std::string out = d.source + " ";
    for (std::size_t i = 0; i < d.servers.size(); ++i) {
      out += (i ? "," : "") + d.servers[i];
    }
    return out;
  }
  return "absent";
}

int SimulatedHost::flush_count() const {
  return state().flush_count;
}

std::vector<std::string> SimulatedHost::adapters() const {
  return state().adapters;
}

}  // namespace veltro::helper::testing
