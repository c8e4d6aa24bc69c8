#include "veltro/desktop/update_seam.h"

#include <cstdlib>

namespace veltro::desktop {

std::expected<std::string, std::string> UpdateHost::updater_settings() const {
  return std::unexpected(std::string("the application has no updater plugin"));
}

void UpdateHost::end_after_install() const {
  std::exit(0);
}

}  // namespace veltro::desktop
