// Tunnel adapters through the WinTUN driver library (wintun.dll), loaded at run time from the
// application directory or System32 only.
#pragma once

#include "veltro/helper/adapter.h"

namespace veltro::helper {

class WintunFactory : public AdapterFactory {
 public:
  Result<AdapterHandle> create(const AdapterSettings& settings) override;
};

}  // namespace veltro::helper
