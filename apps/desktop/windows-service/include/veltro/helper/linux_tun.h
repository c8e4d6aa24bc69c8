// Tunnel adapters as Linux TUN devices (/dev/net/tun): the device exists while its descriptor is
// open, with the address, prefix and MTU set by ioctl. A new device may take the name of an open
// one of ours: the older device is taken down and renamed aside first.
#pragma once

#include <memory>

#include "veltro/helper/adapter.h"

namespace veltro::helper {

class LinuxTunFactory : public AdapterFactory {
 public:
  LinuxTunFactory();
  ~LinuxTunFactory() override;
  Result<AdapterHandle> create(const AdapterSettings& settings) override;

 private:
  struct Registry;
  class Device;
  std::shared_ptr<Registry> registry_;
};

}  // namespace veltro::helper
