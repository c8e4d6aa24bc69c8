// TUN devices on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "veltro/base/os_error.h"
#include "veltro/helper/linux_tun.h"

namespace veltro::helper {
namespace {

// Owns one descriptor and closes it on destruction; a negative value means nothing is owned. It
// can't be copied, so exactly one owner closes each descriptor.
class DeviceFd {
 public:
  explicit DeviceFd(int fd) : fd_(fd) {}
  DeviceFd(const DeviceFd&) = delete;
  DeviceFd& operator=(const DeviceFd&) = delete;
  ~DeviceFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership and leaves -1, so the destructor skips the close; create uses this to pass
  // the TUN descriptor on to the Device.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The zero-filled request keeps a terminating NUL because at most IFNAMSIZ - 1 bytes are copied; a
// longer name is cut short.
ifreq request_for(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  return ifr;
}

// The address arrives in host order and is stored in network order, so 0x0A000001 ends up as
// 10.0.0.1.
sockaddr ipv4_sockaddr(std::uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  sockaddr out{};
  std::memcpy(&out, &in, sizeof in);
  return out;
}

// Brings an interface up or down.
int set_up(int sock, const std::string& name, bool up) {
  ifreq ifr = request_for(name);
  // The current flags are read first so that only IFF_UP (and IFF_RUNNING when bringing up) change
  // and every other flag stays as it was. The result is an errno value, or 0 on success.
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return errno;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return errno;
  return 0;
}

}  // namespace

// Maps each live device name to its Device under one mutex. Devices hold the registry through a
// shared pointer, so they can unregister even after the factory is gone. aside_counter keeps
// successive aside names apart.
struct LinuxTunFactory::Registry {
  std::mutex mutex;
  std::map<std::string, Device*> by_name;
  unsigned aside_counter = 0;
};

class LinuxTunFactory::Device : public TunnelAdapter {
 public:
  Device(std::shared_ptr<Registry> registry, int fd, std::string name)
      : registry_(std::move(registry)), fd_(fd), name_(std::move(name)) {}
  ~Device() override {
    {
      std::lock_guard lock(registry_->mutex);
      auto it = registry_->by_name.find(name_);
      // The entry is erased only when it still points to this device, because a device that was
      // moved aside may have left its old name to a newer device.
      if (it != registry_->by_name.end() && it->second == this) registry_->by_name.erase(it);
    }
    ::close(fd_);  // a non-persistent TUN device goes away with its last descriptor
  }
  std::string_view name() const override { return name_; }

  // Takes the device down and renames it so that its name is free (called with the registry
  // locked).
  int move_aside(int sock, const std::string& new_name) {
    // The device is taken down before the rename. If the rename then fails, name_ is unchanged and
    // the device stays down; the caller brings it back up.
    if (int rc = set_up(sock, name_, false); rc != 0) return rc;
    ifreq ifr = request_for(name_);
    std::memcpy(ifr.ifr_newname, new_name.data(),
                std::min(new_name.size(), std::size_t{IFNAMSIZ - 1}));
    if (::ioctl(sock, SIOCSIFNAME, &ifr) != 0) return errno;
    name_ = new_name;
    return 0;
  }

 private:
  std::shared_ptr<Registry> registry_;
  int fd_;
  std::string name_;
};

LinuxTunFactory::LinuxTunFactory() : registry_(std::make_shared<Registry>()) {}
LinuxTunFactory::~LinuxTunFactory() = default;

Result<AdapterHandle> LinuxTunFactory::create(const AdapterSettings& settings) {
  const std::string& name = settings.name;
  // With IFNAMSIZ at 16, names of 1 to 15 bytes pass, so request_for never truncates them.
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid adapter name '{}'", name);
  if (settings.prefix_len > 32) return fail("invalid IP prefix length");

  DeviceFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("open control socket: {}", os_error_text(errno));

  // The lock is declared before put_back, so PutBack's destructor runs while the lock is still
  // held.
  std::lock_guard lock(registry_->mutex);
  // When the new device cannot be made, the older one goes back under its name and up again, so
  // that a failed creation leaves the existing adapter as it was. Declared before the new device's
  // descriptor, it runs after that descriptor has closed and freed the name.
  struct PutBack {
    Registry& registry;
    int sock;
    const std::string& name;
    Device* older = nullptr;
    ~PutBack() {
      if (older == nullptr) return;
      const std::string aside(older->name());
      if (older->move_aside(sock, name) != 0) return;
      (void)set_up(sock, name, true);
      registry.by_name.erase(aside);
      registry.by_name[name] = older;
    }
  } put_back{*registry_, sock.get(), name};
  if (auto it = registry_->by_name.find(name); it != registry_->by_name.end()) {
    Device* older = it->second;
    // The modulo keeps aside names short: counter 10003 gives "vt3-old", and the longest is
    // "vt9999-old".
    auto aside = fmt::format("vt{}-old", registry_->aside_counter++ % 10000);
    if (int rc = older->move_aside(sock.get(), aside); rc != 0) {
      (void)set_up(sock.get(), name, true);  // the rename failed; the device keeps its name
      return fail("rename {} aside: {}", name, os_error_text(rc));
    }
    registry_->by_name.erase(it);
    registry_->by_name[aside] = older;
    // Arms PutBack, so that any failure from here on restores the older device.
    put_back.older = older;
  }

  DeviceFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (tun.get() < 0) return fail("open /dev/net/tun: {}", os_error_text(errno));
  ifreq ifr = request_for(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // IFF_NO_PI gives bare IP packets without the packet-information header.
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) {
    return fail("create TUN device {}: {}", name, os_error_text(errno));
  }

  ifreq address = request_for(name);
  address.ifr_addr = ipv4_sockaddr(settings.address);
  if (::ioctl(sock.get(), SIOCSIFADDR, &address) != 0) {
    return fail("set address of {}: {}", name, os_error_text(errno));
  }
  ifreq mask = request_for(name);
  // Prefix 24 gives 0xFFFFFF00. Prefix 0 is handled apart because shifting a 32-bit value by 32 is
  // undefined.
  std::uint32_t mask_value =
      settings.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - settings.prefix_len);
  mask.ifr_netmask = ipv4_sockaddr(mask_value);
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &mask) != 0) {
    return fail("set prefix length of {}: {}", name, os_error_text(errno));
  }
  ifreq mtu = request_for(name);
  mtu.ifr_mtu = settings.mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &mtu) != 0) {
    return fail("set MTU {} of {}: {}", settings.mtu, name, os_error_text(errno));
  }
  if (int rc = set_up(sock.get(), name, true); rc != 0) {
    return fail("bring {} up: {}", name, os_error_text(rc));
  }

  auto device = std::make_unique<Device>(registry_, tun.release(), name);
  registry_->by_name[name] = device.get();
  // Disarms PutBack: the older device stays down under its aside name, still registered, until it
  // is destroyed.
  put_back.older = nullptr;
  return device;
}

// Each call makes a new factory with its own registry, so name clashes are only seen among devices
// of the same factory.
std::shared_ptr<AdapterFactory> platform_adapter_factory() {
  return std::make_shared<LinuxTunFactory>();
}

}  // namespace veltro::helper
