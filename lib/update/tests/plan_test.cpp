/*
 * Checks how rollout_bucket places a device id and version in a bucket, and how plan_update turns
 * a manifest and a device context into a NoUpdate, Deferred, Optional or Mandatory decision. The
 * helpers build versions, single-artifact releases and a default context. Each table case starts
 * from a manifest holding one stable 0.2.0 release at full rollout with a windows x86_64 artifact
 * named win. Its setup then edits the manifest or the context, and the loop compares the
 * decision's kind, version text and artifact. Rollout cases use device_in_bucket to pick ids whose
 * bucket sits exactly at each threshold.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "veltro/update/device.h"
#include "veltro/update/plan.h"

namespace veltro::plan_tests {
namespace {

Version v(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
          std::vector<std::string> pre = {}) {
  return Version{major, minor, patch, std::move(pre)};
}

Artifact artifact(ArtifactPlatform platform, ArtifactArch arch, std::string url = "u") {
  // Built before the aggregate below moves url away, so every artifact's sha512 is its url with a
  // sha- prefix; the table loop relies on that pairing to show that the carried sha512 comes from
  // the same artifact as the carried url.
  std::string sha512 = "sha-" + url;
  return Artifact{platform, arch, ArtifactFormat::msi, std::move(url), 1, std::move(sha512), {}};
}

Release release(Version version, ReleaseChannel channel = ReleaseChannel::stable,
                std::uint8_t rollout = 100,
                std::vector<Artifact> artifacts = {
                    artifact(ArtifactPlatform::windows, ArtifactArch::x86_64, "win")}) {
  return Release{std::move(version), channel, 0, rollout, {}, std::move(artifacts)};
}

UpdateDeviceContext device(std::string id = "device-1") {
  return make_update_context(std::move(id));
}

// A device id whose bucket for `version` is exactly `bucket`; the search is deterministic.
std::string device_in_bucket(std::uint8_t bucket, std::string_view version) {
  // Tries device-0, device-1 and so on in order and returns the first id that lands in the bucket,
  // so a bucket and version always give the same id; the bucket must be one rollout_bucket can
  // produce, which is below 100 as the next test checks.
  for (int i = 0;; ++i) {
    std::string id = "device-" + std::to_string(i);
    if (rollout_bucket(id, version) == bucket) return id;
  }
}

TEST(RolloutBucket, KnownAnswersAndStability) {
  // SHA-256("abc" 00 "0.1.0") begins 3E 64: 15972 mod 100.
  EXPECT_EQ(rollout_bucket("abc", "0.1.0"), 72);
  EXPECT_EQ(rollout_bucket("abc", "0.1.0"), rollout_bucket("abc", "0.1.0"));
  // The separator is part of the message: moving a byte across it changes the bucket.
  EXPECT_NE(rollout_bucket("abc0", ".1.0"), 72);
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(rollout_bucket("d" + std::to_string(i), "1.0.0"), 100);
  }
}

TEST(PlanUpdate, EveryRuleOfSelectionFloorAndRollout) {
  using K = UpdateDecision::Kind;
  const auto win = [](std::string url) {
    return artifact(ArtifactPlatform::windows, ArtifactArch::x86_64, std::move(url));
  };
  // what labels failures, and setup edits the fresh manifest and context; version and url are
  // checked only for the kinds that carry them, as the loop at the end shows.
  struct Case {
    const char* what;
    std::function<void(Manifest&, UpdateDeviceContext&)> setup;
    K kind;
    std::string version;  // display text of the carried version
    std::string url;      // the carried artifact's url
  };
  const Case cases[] = {
      {"no releases, whatever the floor",
       [](Manifest& m, auto&) {
         // With no release at all the result is NoUpdate even though the floor lies far above the
         // running version: a mandatory decision still needs a release to carry.
         m.releases.clear();
         m.minSupported = {{ArtifactPlatform::windows, v(9, 0, 0)}};
       },
       K::NoUpdate, "", ""},
      {"the running version is not eligible",
       [](Manifest& m, auto&) { m.releases = {release(v(0, 1, 0))}; }, K::NoUpdate, "", ""},
      {"an older version is not eligible",
       [](Manifest& m, auto&) { m.releases = {release(v(0, 0, 9))}; }, K::NoUpdate, "", ""},
      {"a stable device ignores beta and canary",
       [](Manifest& m, auto&) {
         m.releases = {release(v(5, 0, 0), ReleaseChannel::beta),
                       release(v(6, 0, 0), ReleaseChannel::canary)};
       },
       K::NoUpdate, "", ""},
      {"a canary device takes a stable release",
       [](Manifest&, UpdateDeviceContext& c) { c.channel = ReleaseChannel::canary; }, K::Optional,
       "0.2.0", "win"},
      {"a beta device takes beta but not canary",
       [](Manifest& m, UpdateDeviceContext& c) {
         // A beta device follows stable and beta but not canary, so 0.3.0 beta wins over the
         // stable 0.2.0 and 0.4.0 canary is skipped.
         c.channel = ReleaseChannel::beta;
         m.releases.push_back(release(v(0, 3, 0), ReleaseChannel::beta));
         m.releases.push_back(release(v(0, 4, 0), ReleaseChannel::canary));
       },
       K::Optional, "0.3.0", "win"},
      {"a macos-only release",
       [](Manifest& m, auto&) {
         // The device is windows and the only artifact is macos, so nothing fits and the release
         // is not offered.
         m.releases = {release(v(0, 2, 0), ReleaseChannel::stable, 100,
                               {artifact(ArtifactPlatform::macos, ArtifactArch::x86_64)})};
       },
       K::NoUpdate, "", ""},
      {"a windows aarch64 release for an x86_64 device",
       [](Manifest& m, auto&) {
         m.releases = {release(v(0, 2, 0), ReleaseChannel::stable, 100,
                               {artifact(ArtifactPlatform::windows, ArtifactArch::aarch64)})};
       },
       K::NoUpdate, "", ""},
      {"a universal artifact matches",
       [](Manifest& m, auto&) {
         m.releases = {
             release(v(0, 2, 0), ReleaseChannel::stable, 100,
                     {artifact(ArtifactPlatform::windows, ArtifactArch::universal, "uni")})};
       },
       K::Optional, "0.2.0", "uni"},
      {"a universal device takes any arch",
       [](Manifest& m, UpdateDeviceContext& c) {
         // Arch matching works both ways: a universal device accepts an aarch64 artifact, just as
         // an x86_64 device accepts a universal one.
         c.arch = ArtifactArch::universal;
         m.releases = {
             release(v(0, 2, 0), ReleaseChannel::stable, 100,
                     {artifact(ArtifactPlatform::windows, ArtifactArch::aarch64, "arm")})};
       },
       K::Optional, "0.2.0", "arm"},
      {"an empty artifact list",
       [](Manifest& m, auto&) {
         m.releases = {release(v(0, 2, 0), ReleaseChannel::stable, 100, {})};
       },
       K::NoUpdate, "", ""},
      {"equal versions: the later one counts, with its own rollout",
       [](Manifest& m, auto&) {
         // A second 0.2.0 at rollout 0 follows the default one at 100 and the result is Deferred,
         // so among equal versions the later release replaces the earlier one, rollout and
         // artifacts included.
         m.releases.push_back(release(v(0, 2, 0), ReleaseChannel::stable, 0));
       },
       K::Deferred, "0.2.0", ""},
      {"equal versions: the later one's artifacts",
       [&](Manifest& m, auto&) {
         m.releases.push_back(release(v(0, 2, 0), ReleaseChannel::stable, 100, {win("second")}));
       },
       K::Optional, "0.2.0", "second"},
      {"an older release after a newer one does not replace it",
       [&](Manifest& m, auto&) {
         // Newer first: 0.2.0 ranks below 0.3.0, so it does not take the place already held; list
         // order decides only between equal versions.
         m.releases = {release(v(0, 3, 0), ReleaseChannel::stable, 100, {win("new")}),
                       release(v(0, 2, 0), ReleaseChannel::stable, 100, {win("old")})};
       },
       K::Optional, "0.3.0", "new"},
      {"a pre-release ranks below its release",
       [&](Manifest& m, auto&) {
         m.releases = {release(v(0, 2, 0), ReleaseChannel::stable, 100, {win("rel")}),
                       release(v(0, 2, 0, {"rc", "1"}), ReleaseChannel::stable, 100, {win("rc")})};
       },
       K::Optional, "0.2.0", "rel"},
      {"the first matching artifact is carried",
       [&](Manifest& m, auto&) {
         // Artifacts are scanned in list order: mac is skipped for its platform, uni is the first
         // fit, and x64, which would also fit, is never reached.
         m.releases = {release(
             v(0, 2, 0), ReleaseChannel::stable, 100,
             {artifact(ArtifactPlatform::macos, ArtifactArch::x86_64, "mac"),
              artifact(ArtifactPlatform::windows, ArtifactArch::universal, "uni"), win("x64")})};
       },
       K::Optional, "0.2.0", "uni"},
      {"rollout 0", [](Manifest& m, auto&) { m.releases[0].rollout = 0; }, K::Deferred, "0.2.0",
       ""},
      {"rollout 100", [](Manifest& m, auto&) { m.releases[0].rollout = 100; }, K::Optional, "0.2.0",
       "win"},
      {"rollout 255", [](Manifest& m, auto&) { m.releases[0].rollout = 255; }, K::Optional, "0.2.0",
       "win"},
      {"rollout 50, bucket 49",
       [](Manifest& m, UpdateDeviceContext& c) {
         // A device is admitted when its bucket is below rollout: bucket 49 under 50 is Optional,
         // bucket 50 is Deferred, rollout 1 admits only bucket 0, rollout 99 leaves bucket 99 out,
         // rollout 0 admits none and 100 or more, 255 included, admits every bucket.
         m.releases[0].rollout = 50;
         c.device_id = device_in_bucket(49, "0.2.0");
       },
       K::Optional, "0.2.0", "win"},
      {"rollout 50, bucket 50",
       [](Manifest& m, UpdateDeviceContext& c) {
         m.releases[0].rollout = 50;
         c.device_id = device_in_bucket(50, "0.2.0");
       },
       K::Deferred, "0.2.0", ""},
      {"rollout 1, bucket 0",
       [](Manifest& m, UpdateDeviceContext& c) {
         m.releases[0].rollout = 1;
         c.device_id = device_in_bucket(0, "0.2.0");
       },
       K::Optional, "0.2.0", "win"},
      {"rollout 99, bucket 99",
       [](Manifest& m, UpdateDeviceContext& c) {
         m.releases[0].rollout = 99;
         c.device_id = device_in_bucket(99, "0.2.0");
       },
       K::Deferred, "0.2.0", ""},
      {"the bucket hashes the pre-release identifiers too",
       [&](Manifest& m, UpdateDeviceContext& c) {
         // The bucket is taken over the full display text, so the id is searched with 0.2.0-rc.1,
         // not 0.2.0; bucket 49 is inside rollout 50.
         m.releases = {release(v(0, 2, 0, {"rc", "1"}), ReleaseChannel::stable, 50, {win("rc")})};
         c.device_id = device_in_bucket(49, "0.2.0-rc.1");
       },
       K::Optional, "0.2.0-rc.1", "rc"},
      {"below the floor: mandatory despite rollout 0, though the release is below it too",
       [](Manifest& m, auto&) {
         // Below the floor the decision is Mandatory, even though rollout 0 would defer it and the
         // carried 0.2.0 is itself below the 1.0.0 floor.
         m.releases[0].rollout = 0;
         m.minSupported = {{ArtifactPlatform::windows, v(1, 0, 0)}};
       },
       K::Mandatory, "0.2.0", "win"},
      {"below the floor without an eligible release",
       [](Manifest& m, auto&) {
         m.releases.clear();
         m.minSupported = {{ArtifactPlatform::windows, v(1, 0, 0)}};
       },
       K::NoUpdate, "", ""},
      {"at the floor is not below it",
       [](Manifest& m, auto&) {
         m.minSupported = {{ArtifactPlatform::windows, v(0, 1, 0)}};
       },
       K::Optional, "0.2.0", "win"},
      {"only the first windows floor counts",
       [](Manifest& m, auto&) {
         // Only the first windows entry is consulted: 0.0.1 does not exceed the running version,
         // and the 9.0.0 entry after it is ignored.
         m.minSupported = {{ArtifactPlatform::windows, v(0, 0, 1)},
                           {ArtifactPlatform::windows, v(9, 0, 0)}};
       },
       K::Optional, "0.2.0", "win"},
      {"floors of other platforms never count",
       [](Manifest& m, auto&) {
         m.minSupported = {{ArtifactPlatform::macos, v(9, 0, 0)},
                           {ArtifactPlatform::linux, v(9, 0, 0)}};
       },
       K::Optional, "0.2.0", "win"},
  };
  for (const Case& c : cases) {
    Manifest m;
    // Rebuilt for every case so that no setup leaks into the next; setups that index releases[0]
    // rely on this one default release.
    m.releases = {release(v(0, 2, 0))};
    UpdateDeviceContext context = device();
    c.setup(m, context);
    const UpdateDecision d = plan_update(m, context);
    EXPECT_EQ(d.kind, c.kind) << c.what;
    if (c.kind != K::NoUpdate) {
      EXPECT_EQ(format_version(d.version), c.version) << c.what;
    }
    // Deferred names the version it held back but carries no artifact to check; Optional and
    // Mandatory must carry the exact artifact, sha512 included.
    if (c.kind == K::Optional || c.kind == K::Mandatory) {
      EXPECT_EQ(d.artifact.url, c.url) << c.what;
      EXPECT_EQ(d.artifact.sha512, "sha-" + c.url) << c.what;
    }
  }
}

}  // namespace
}  // namespace veltro::plan_tests
