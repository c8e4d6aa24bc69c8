// The Linux TUN adapter, for real, inside a network namespace of its own. Where a new namespace or
// /dev/net/tun is not available (no privileges, a restricted container) the test is skipped.
#include "veltro/helper/linux_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace veltro::helper {
namespace {

// Exit code the child uses to say its environment lacks support; the parent turns it into a
// skipped test, not a failure.
constexpr int kSkip = 77;

// What the kernel reports about one interface. Empty strings and zero mean the device or that
// property could not be read.
struct Seen {
  bool exists = false;
  std::string address;
  std::string netmask;
  int mtu = 0;
  bool up = false;
};

std::string ipv4_text(const sockaddr& sa) {
  sockaddr_in in{};
  // Copies rather than casts, so reading the sockaddr as a sockaddr_in needs no pointer
  // reinterpretation.
  std::memcpy(&in, &sa, sizeof in);
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
  return buffer;
}

// Interface queries need only an ordinary IPv4 datagram socket, never the tunnel itself.
Seen look_at(const std::string& name) {
  Seen seen;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return seen;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // A failed flags query means the name is unknown, and the other fields stay empty. Each later
  // ioctl reuses ifr and overwrites its union, so every value is read right after its own call.
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
    seen.exists = true;
    seen.up = (ifr.ifr_flags & IFF_UP) != 0;
    if (::ioctl(sock, SIOCGIFADDR, &ifr) == 0) seen.address = ipv4_text(ifr.ifr_addr);
    if (::ioctl(sock, SIOCGIFNETMASK, &ifr) == 0) seen.netmask = ipv4_text(ifr.ifr_netmask);
    if (::ioctl(sock, SIOCGIFMTU, &ifr) == 0) seen.mtu = ifr.ifr_mtu;
  }
  ::close(sock);
  return seen;
}

// Runs `body` in a child process inside a new network namespace. The body returns an empty text
// on success or what went wrong.
template <typename Body>
void in_network_namespace(Body body) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // unshare runs only in the forked child, so the test process keeps its network namespace, and
  // every device made in the body dies with the child's namespace.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    std::string text;
    int code = 0;
    if (::unshare(CLONE_NEWNET) != 0) {
      text = std::string("cannot create a network namespace: ") + std::strerror(errno);
      code = kSkip;
    } else if (int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC); fd < 0) {
      text = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
      code = kSkip;
    } else {
      ::close(fd);
      // The checks for a namespace and for /dev/net/tun come first, so lack of privileges is
      // reported as a skip, and only the body's own problems count as failures.
      text = body();
      code = text.empty() ? 0 : 1;
    }
    // Writes only on failure. An empty pipe therefore means success, and the parent shows any text
    // it gets.
    if (!text.empty()) (void)!::write(report[1], text.data(), text.size());
    ::_exit(code);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  ssize_t got;
  // The parent closed its write end above, so this loop ends at end of file once the child exits.
  // Draining the pipe before waitpid means a long report cannot stall the child.
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << text;
  // A skip here ends only this helper, but the test body has nothing after it.
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

// Collects every mismatch into one text, for example "mtu 1500; down; ". An empty result means the
// device matches.
std::string check(const Seen& seen, const char* address, const char* netmask, int mtu) {
  if (!seen.exists) return "the device does not exist";
  std::string problems;
  if (seen.address != address) problems += "address " + seen.address + "; ";
  if (seen.netmask != netmask) problems += "netmask " + seen.netmask + "; ";
  if (seen.mtu != mtu) problems += "mtu " + std::to_string(seen.mtu) + "; ";
  if (!seen.up) problems += "down; ";
  return problems;
}

TEST(LinuxTun, DeviceLivesExactlyAsLongAsItsHandle) {
  in_network_namespace([]() -> std::string {
    LinuxTunFactory factory;
    {
      // The inner scope ends the handle's life, so the next check shows whether the device went
      // with it.
      auto adapter = create_adapter(factory, "veltro0", 0x0A080002, 24, 1400);
      if (!adapter) return "create failed: " + adapter.error().chain();
      if (auto p = check(look_at("veltro0"), "10.8.0.2", "255.255.255.0", 1400); !p.empty()) {
        return "first device: " + p;
      }
    }
    if (look_at("veltro0").exists) return "the device outlived its handle";
    return "";
  });
}

TEST(LinuxTun, NewDeviceOfTheSameNameBeforeTheOldOneGoes) {
  in_network_namespace([]() -> std::string {
    LinuxTunFactory factory;
    auto first = create_adapter(factory, "veltro0", 0x0A080002, 24, 1400);
    if (!first) return "first create failed: " + first.error().chain();
    auto second = create_adapter(factory, "veltro0", 0x0A090005, 16, 1280);
    if (!second) return "second create failed: " + second.error().chain();
    if (auto p = check(look_at("veltro0"), "10.9.0.5", "255.255.0.0", 1280); !p.empty()) {
      return "second device: " + p;
    }
    // The first handle's name after the replacement must differ from "veltro0" and still exist on
    // the system.
    const std::string aside(first->get()->name());
    if (aside == "veltro0" || !look_at(aside).exists) return "the old device was not moved aside";
    first->reset();
    if (look_at(aside).exists) return "the old device outlived its handle";
    // Releasing the renamed device must leave the newer device that holds the name alone.
    if (!look_at("veltro0").exists) return "releasing the old device took the new one";
    second->reset();
    if (look_at("veltro0").exists) return "the new device outlived its handle";
    return "";
  });
}

TEST(LinuxTun, AFailedReplacementLeavesTheOldDeviceAsItWas) {
  in_network_namespace([]() -> std::string {
    LinuxTunFactory factory;
    auto first = create_adapter(factory, "veltro0", 0x0A080002, 24, 1400);
    if (!first) return "first create failed: " + first.error().chain();
    // The system refuses an MTU of 0 only after the older device has been moved aside.
    auto second = create_adapter(factory, "veltro0", 0x0A090005, 16, 0);
    // Besides the refusal, the first handle's reported name and the live device must both match
    // their state before the attempt.
    if (second) return "an MTU of 0 was accepted";
    if (first->get()->name() != "veltro0") {
      return "the old device kept the name " + std::string(first->get()->name());
    }
    if (auto p = check(look_at("veltro0"), "10.8.0.2", "255.255.255.0", 1400); !p.empty()) {
      return "old device after the failure: " + p;
    }
    // The factory still knows it under its name: a later replacement works and releases it.
    auto third = create_adapter(factory, "veltro0", 0x0A090005, 16, 1280);
    if (!third) return "third create failed: " + third.error().chain();
    // Released after the third device exists, so the checks below show the new device keeps the
    // name.
    first->reset();
    if (auto p = check(look_at("veltro0"), "10.9.0.5", "255.255.0.0", 1280); !p.empty()) {
      return "new device: " + p;
    }
    return "";
  });
}

TEST(LinuxTun, RefusedSettings) {
  in_network_namespace([]() -> std::string {
    LinuxTunFactory factory;
    auto prefix = create_adapter(factory, "veltro0", 0x0A080002, 33, 1400);
    // Requires both a refusal and this exact error text. A prefix above 32 bits cannot describe an
    // IPv4 netmask.
    if (prefix || prefix.error().chain() != "invalid IP prefix length") {
      return "a prefix of 33 was not refused as expected";
    }
    auto mtu = create_adapter(factory, "veltro0", 0x0A080002, 24, 0);
    if (mtu) return "an MTU of 0 was accepted";
    // Only checks that the message mentions MTU, not its full wording.
    if (mtu.error().chain().find("MTU") == std::string::npos) {
      return "unexpected MTU error: " + mtu.error().chain();
    }
    // Both refused creations must leave no device named veltro0 behind.
    if (look_at("veltro0").exists) return "a failed creation left a device behind";
    return "";
  });
}

}  // namespace
}  // namespace veltro::helper
