// A simulated Windows host for one test: a tool directory of its own with the stand-in route,
// netsh, ipconfig and powershell, their state file and their invocation log.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakehost/host_files.h"
#include "veltro/helper/winnet.h"

namespace veltro::helper::testing {

class SimulatedHost {
 public:
  SimulatedHost();
  ~SimulatedHost();
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  HostTools tools() const { return HostTools::in_directory(dir_); }

  fakehost::HostState state() const;
  void update(const std::function<void(fakehost::HostState&)>& change);

  // The next `times` commands beginning with `command` (tool name, a blank, the arguments joined
  // by blanks) fail with `exit_code` and `standard_error`.
  void fail(std::string command, int times = 1, int exit_code = 1,
            std::string standard_error = "simulated failure");

  // Every invocation so far ("route add ...", with " => exit N" when it failed) and every note.
  std::vector<std::string> log() const;
  void note(const std::string& entry);

  // For FakeAdapterFactory: mirrors its adapters into the host (so that netsh finds "veltro0"
  // only while an adapter exists) and notes each creation and close in the log.
  std::function<void(const std::string&)> adapter_hook();

  // Readable views of the state.
  std::vector<std::string> routes() const;            // "10.0.0.0/255.0.0.0 via 10.8.0.2 metric 1"
  std::vector<std::string> rule_names() const;        // in creation order
  std::string profiles() const;                       // "in=Block out=Allow" when all three agree
  std::string dns(const std::string& adapter) const;  // "absent", "dhcp", "static a,b"
  int flush_count() const;
  std::vector<std::string> adapters() const;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::map<std::string, std::string>> adapter_names_;
};

}  // namespace veltro::helper::testing
