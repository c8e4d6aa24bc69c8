// The tunnel adapter: a virtual network interface with the tunnel's IPv4 address, prefix and MTU,
// which exists exactly as long as its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "veltro/base/result.h"

namespace veltro::helper {

// An open adapter. Dropping it closes the adapter.
class TunnelAdapter {
 public:
  virtual ~TunnelAdapter() = default;
  TunnelAdapter() = default;
  TunnelAdapter(const TunnelAdapter&) = delete;
  TunnelAdapter& operator=(const TunnelAdapter&) = delete;

  virtual std::string_view name() const = 0;
};

using AdapterHandle = std::unique_ptr<TunnelAdapter>;

// The helper state's adapter slot: at most one adapter.
using AdapterSlot = AdapterHandle;

struct AdapterSettings {
  std::string name;
  std::uint32_t address = 0;  // IPv4, host order
  std::uint8_t prefix_len = 0;
  std::uint16_t mtu = 0;
};

// Makes adapters: WinTUN on Windows, a TUN device on Linux, an in-memory fake in tests. A factory
// must allow a new adapter of a name to be created while an older one of that name still exists.
class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  virtual Result<AdapterHandle> create(const AdapterSettings& settings) = 0;
};

// Checks the settings ("invalid IP prefix length" above 32) and asks the factory. The error's
// message is the text the dispatcher quotes.
Result<AdapterHandle> create_adapter(AdapterFactory& factory, std::string_view name,
                                     std::uint32_t address, std::uint8_t prefix_len,
                                     std::uint16_t mtu);

// The factory of the running platform: WinTUN on Windows, /dev/net/tun on Linux.
std::shared_ptr<AdapterFactory> platform_adapter_factory();

}  // namespace veltro::helper
