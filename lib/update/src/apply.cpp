/*
 * Carries a gate decision through to an installed package. apply_update refuses what the signature
 * check or the plan refused, then holds the ApplyGate for the rest of the call and obtains an
 * updater. It checks the version the endpoint offers against the running version and the
 * decision's target. Only then does download_and_install run, with an approval closure that
 * compares the package SHA-512 with the decision's digest. Refusals come back as error texts;
 * outcomes with nothing to install come back as success texts.
 */
#include "veltro/update/apply.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace veltro {
namespace {

// Compares without regard to letter case; std::ranges::equal also fails when the lengths differ,
// so a truncated digest never matches.
bool same_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Leaves the apply gate on every road out of the updater's part.
class GateHold {
 public:
  // Built only after try_enter succeeded, so the destructor's leave pairs with exactly that one
  // entry.
  explicit GateHold(ApplyGate& gate) : gate_(gate) {}
  ~GateHold() { gate_.leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  ApplyGate& gate_;
};

// The last word before the installer: the downloaded package's SHA-512 must be the decision's
// `artifact_sha512` (either letter case); an absent digest matches nothing.
ReleaseUpdater::Approve manifest_package_approval(const UpdateGateResult& decision) {
  // The expected digest is copied into the closure, so the closure stays valid after the decision
  // is gone.
  return [expected = decision.artifact_sha512.value_or("")](
             std::string_view sha512_hex) -> std::expected<void, std::string> {
    if (expected.empty() || !same_hex(sha512_hex, expected)) {
      return std::unexpected(fmt::format("{} (package SHA-512 {}, expected {})", kReleaseMismatch,
                                         sha512_hex, expected));
    }
    return {};
  };
}

}  // namespace

std::expected<void, std::string> offered_version_matches(const UpdateGateResult& decision,
                                                         const Version& offered,
                                                         const RefusedValueLog& refused) {
  const std::string target = decision.target.value_or("");
  const std::string offered_text = format_version(offered);
  // Compared as text: the offered side goes through format_version's spelling, and an absent
  // target compares as empty, which no formatted version equals.
  if (offered_text != target) {
    if (refused) refused("version", offered_text);
    return std::unexpected(fmt::format("{} ({})", kDescriptionOtherVersion, target));
  }
  return {};
}

std::expected<std::string, std::string> apply_update(const UpdateGateResult& decision,
                                                     const UpdateDeviceContext& context,
                                                     ApplyGate& gate, const ObtainUpdater& obtain,
                                                     const RefusedValueLog& refused) {
  if (!decision.signature_ok) return std::unexpected(fmt::format("refused: {}", decision.message));
  // A verified decision that may not install, such as a deferred or up-to-date one, is a success
  // text, not an error.
  if (!decision.may_install) return fmt::format("no install: {}", decision.message);
  const std::string target = decision.target.value_or("");

  // Two installers racing over one program would leave it in whichever state won.
  if (!gate.try_enter()) {
    return std::unexpected(std::string("install failed: an update is already in progress"));
  }
  GateHold hold(gate);

  auto updater = obtain ? obtain() : std::unexpected(std::string("no updater in this build"));
  if (!updater) return std::unexpected(fmt::format("updater unavailable: {}", updater.error()));

  // check reports a failure, nothing on offer, or the offered version's text.
  const auto found = (*updater)->check();
  if (!found) return std::unexpected(fmt::format("plumbing check failed: {}", found.error()));
  if (!*found) return std::string("plumbing reports nothing to install");

  const auto found_version = parse_version(**found);
  if (!found_version) {
    if (refused) refused("version", **found);
    return std::unexpected(fmt::format("plumbing check failed: {}", kDescriptionVersionInvalid));
  }
  // Never a downgrade, whatever the endpoint offers.
  if (compare_versions(*found_version, context.current_version) != std::strong_ordering::greater) {
    return std::string("plumbing reports nothing to install");
  }
  // The signed manifest decided on one release; the endpoint must offer exactly that one.
  if (auto matches = offered_version_matches(decision, *found_version, refused); !matches) {
    return std::unexpected(fmt::format("install failed: {}", matches.error()));
  }
  const ReleaseUpdater::Approve approve = manifest_package_approval(decision);
  const auto installed = (*updater)->download_and_install(approve);
  if (!installed) return std::unexpected(fmt::format("install failed: {}", installed.error()));
  return fmt::format("installed {} (ML-DSA gate + minisign both verified)", target);
}

}  // namespace veltro
