// The apply command's road once the gate has decided: only an allowed update reaches the
// framework's updater, and the updater may install only the release the gate verified (the same
// version, a package with the manifest's SHA-512), never a downgrade, one apply at a time.
//
// The updater is driven through ReleaseUpdater, a blocking interface: the desktop program binds
// it to lib/updater and runs apply_update off its asynchronous runtime's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltro/update/gate.h"
#include "veltro/update/unsigned.h"

namespace veltro {

// The framework's updater as the apply command uses it. Error texts are the framework's own.
class ReleaseUpdater {
 public:
  virtual ~ReleaseUpdater() = default;
  // The version text of the release found at the endpoint, or nothing to install.
  virtual std::expected<std::optional<std::string>, std::string> check() = 0;
  // Downloads and verifies the release that check() found, then hands the package's SHA-512
  // (lower-case hex) to `approve`; installs only when approve succeeds, and fails with approve's
  // text otherwise.
  using Approve = std::function<std::expected<void, std::string>(std::string_view sha512_hex)>;
  virtual std::expected<void, std::string> download_and_install(const Approve& approve) = 0;
};

// The updater, or the framework's reason why it cannot provide one.
using ObtainUpdater = std::function<std::expected<std::unique_ptr<ReleaseUpdater>, std::string>()>;

// Held while one apply talks to the updater; a second apply meanwhile is refused.
class ApplyGate {
 public:
  bool try_enter() { return !busy_.exchange(true); }
  void leave() { busy_.store(false); }

 private:
  std::atomic<bool> busy_{false};
};

// The start of the refusal of a downloaded package that is not the one the signed manifest named.
inline constexpr std::string_view kReleaseMismatch =
    "the release found does not match the verified manifest";

// The release the endpoint offers against the gate's decision: its version must be the
// decision's `target`. Fails with "{kDescriptionOtherVersion} ({target})"; the offered version,
// the endpoint's, goes to `refused` alone. Both install roads ask it, update_apply and the updater
// plugin's commands.
std::expected<void, std::string> offered_version_matches(const UpdateGateResult& decision,
                                                         const Version& offered,
                                                         const RefusedValueLog& refused = {});

// Outcomes in order: "refused: {}", "no install: {}", "install failed: an update is already in
// progress", "updater unavailable: {}", "plumbing check failed: {}", "plumbing reports nothing to
// install", "install failed: {}", "installed {} (ML-DSA gate + minisign both verified)". No text
// carries a value of the release description; those go to `refused`.
std::expected<std::string, std::string> apply_update(const UpdateGateResult& decision,
                                                     const UpdateDeviceContext& context,
                                                     ApplyGate& gate, const ObtainUpdater& obtain,
                                                     const RefusedValueLog& refused = {});

}  // namespace veltro
