/*
 * Chooses the update for a device from a parsed manifest. select_candidate scans every release and
 * keeps the newest one that is on a channel the device accepts, is newer than the running version
 * and has an artifact for the device. plan_update then classes that release as mandatory when the
 * device is below the platform's first security floor, and otherwise by its staged rollout.
 * candidate_release exposes the same selection for callers that need the release's other fields.
 */
#include "veltro/update/plan.h"

#include <array>
#include <memory>

#include <botan/hash.h>

#include "veltro/base/bytes.h"

namespace veltro {
namespace {

// With the header's order, a beta device takes stable and beta releases but no canary one.
bool channel_accepts(ReleaseChannel device, ReleaseChannel release) {
  // stable < beta < canary: a device takes its own channel and every steadier one.
  return static_cast<std::uint8_t>(release) <= static_cast<std::uint8_t>(device);
}

bool artifact_matches(const Artifact& a, const UpdateDeviceContext& context) {
  if (a.platform != context.platform) return false;
  // universal on either side matches any arch; the platform must match exactly in every case.
  return a.arch == context.arch || a.arch == ArtifactArch::universal ||
         context.arch == ArtifactArch::universal;
}

const Artifact* first_matching_artifact(const Release& release,
                                        const UpdateDeviceContext& context) {
  for (const Artifact& a : release.artifacts) {
    if (artifact_matches(a, context)) return &a;
  }
  return nullptr;
}

struct Candidate {
  const Release* release = nullptr;
  const Artifact* artifact = nullptr;
};

Candidate select_candidate(const Manifest& manifest, const UpdateDeviceContext& context) {
  Candidate best;
  for (const Release& r : manifest.releases) {
    if (!channel_accepts(context.channel, r.channel)) continue;
    if (compare_versions(r.version, context.current_version) != std::strong_ordering::greater) {
      continue;
    }
    const Artifact* artifact = first_matching_artifact(r, context);
    if (artifact == nullptr) continue;
    // "<=": of releases with equal versions the last one in the document wins.
    if (best.release == nullptr ||
        compare_versions(best.release->version, r.version) != std::strong_ordering::greater) {
      best = {&r, artifact};
    }
  }
  return best;
}

}  // namespace

bool below_security_floor(const Manifest& manifest, const UpdateDeviceContext& context) {
  for (const MinSupported& floor : manifest.minSupported) {
    if (floor.platform != context.platform) continue;
    // Returns at the first entry for the platform, whether the device is below it or not.
    return compare_versions(context.current_version, floor.version) == std::strong_ordering::less;
  }
  return false;
}

const Release* candidate_release(const Manifest& manifest, const UpdateDeviceContext& context) {
  return select_candidate(manifest, context).release;
}

UpdateDecision plan_update(const Manifest& manifest, const UpdateDeviceContext& context) {
  const Candidate candidate = select_candidate(manifest, context);
  if (candidate.release == nullptr) return {};
  const Release& release = *candidate.release;
  if (below_security_floor(manifest, context)) {
    // Mandatory ignores the rollout.
    return {UpdateDecision::Kind::Mandatory, release.version, *candidate.artifact};
  }
  bool in_wave = false;
  if (release.rollout >= 100) {
    in_wave = true;
  } else if (release.rollout > 0) {
    // Rollout 25 admits buckets 0..24, a quarter of the 100 buckets; rollout 0 never admits, and
    // 100 or more always does.
    in_wave = rollout_bucket(context.device_id, format_version(release.version)) < release.rollout;
  }
  if (!in_wave) return {UpdateDecision::Kind::Deferred, release.version, {}};
  return {UpdateDecision::Kind::Optional, release.version, *candidate.artifact};
}

std::uint8_t rollout_bucket(std::string_view device_id, std::string_view version_text) {
  auto sha256 = Botan::HashFunction::create_or_throw("SHA-256");
  sha256->update(as_bytes(device_id));
  sha256->update(std::uint8_t{0x00});
  sha256->update(as_bytes(version_text));
  std::array<std::uint8_t, 32> digest{};
  sha256->final(digest.data());
  // Example: digest bytes 0x01 0x2C give 300, and 300 % 100 gives bucket 0.
  const unsigned value = (unsigned{digest[0]} << 8) | digest[1];
  return static_cast<std::uint8_t>(value % 100);
}

}  // namespace veltro
