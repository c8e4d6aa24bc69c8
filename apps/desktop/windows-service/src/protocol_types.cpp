#include <fmt/format.h>

#include "veltro/base/secret.h"
#include "veltro/helper/protocol.h"

namespace veltro::helper {

std::string debug_string(const PrivilegeScope& scope) {
  return fmt::format("PrivilegeScope {{ system_tunnel: {}, kill_switch: {}, system_dns: {} }}",
                     scope.system_tunnel, scope.kill_switch, scope.system_dns);
}

SessionToken& SessionToken::operator=(const SessionToken& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SessionToken& SessionToken::operator=(SessionToken&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SessionToken::wipe() noexcept {
  // The whole buffer, so that a short token kept inside the string object goes too.
  if (text_.capacity() > 0) secure_zero(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace veltro::helper
