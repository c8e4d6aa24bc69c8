// The update planner: which release of a verified manifest this device may take, and whether it
// must. Pure computation over its arguments: no input or output, no clock, no randomness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "veltro/update/manifest.h"
#include "veltro/update/version.h"

namespace veltro {

// The device as the planner sees it; built afresh for every decision (device.h).
struct UpdateDeviceContext {
  Version current_version;
  std::string device_id;
  ReleaseChannel channel = ReleaseChannel::stable;
  ArtifactArch arch = ArtifactArch::x86_64;
  ArtifactPlatform platform = ArtifactPlatform::windows;

  friend bool operator==(const UpdateDeviceContext&, const UpdateDeviceContext&) = default;
};

// The planner's result. It owns copies of what it carries, never a reference into the manifest.
struct UpdateDecision {
  enum class Kind : std::uint8_t { NoUpdate, Deferred, Optional, Mandatory };

  Kind kind = Kind::NoUpdate;
  Version version;    // Deferred, Optional, Mandatory
  Artifact artifact;  // Optional, Mandatory: the candidate's first matching artifact

  friend bool operator==(const UpdateDecision&, const UpdateDecision&) = default;
};

// The newest eligible release (same channel or an earlier one in stable < beta < canary, newer
// than the running version, with an artifact for this platform and arch), classed against the
// first security-floor entry for the platform and the release's staged rollout.
UpdateDecision plan_update(const Manifest& manifest, const UpdateDeviceContext& context);

// The release that plan_update decides on (deferred, optional or mandatory alike), pointing into
// `manifest`; none when the decision is NoUpdate.
const Release* candidate_release(const Manifest& manifest, const UpdateDeviceContext& context);

// The device's bucket 0..99 for a release: SHA-256 (FIPS 180-4) over the identifier, one 0x00
// byte and the version text; the first two digest bytes big-endian, modulo 100.
std::uint8_t rollout_bucket(std::string_view device_id, std::string_view version_text);

// The first minSupported entry for the platform, when the running version is below it. Later
// entries for the same platform never count.
bool below_security_floor(const Manifest& manifest, const UpdateDeviceContext& context);

}  // namespace veltro
