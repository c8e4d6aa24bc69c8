// The release manifest model as it is read from the signed JSON documents. These types are only
// read, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/crypto/profile.h"
#include "veltro/json/cursor.h"
#include "veltro/update/version.h"

namespace veltro {

// One-byte enumerations; the code of a value is its position in the name list.
enum class ReleaseChannel : std::uint8_t { stable, beta, canary };
enum class ArtifactPlatform : std::uint8_t { macos, windows, linux, android, ios, server };
enum class ArtifactArch : std::uint8_t { x86_64, aarch64, universal };
enum class ArtifactFormat : std::uint8_t {
  dmg,
  pkg,
  msi,
  msix,
  appimage,
  deb,
  rpm,
  apk,
  aab,
  ipa,
  tarball,
  oci
};

inline constexpr std::string_view kReleaseChannelNames[] = {"stable", "beta", "canary"};
inline constexpr std::string_view kArtifactPlatformNames[] = {"macos",   "windows", "linux",
                                                              "android", "ios",     "server"};
inline constexpr std::string_view kArtifactArchNames[] = {"x86_64", "aarch64", "universal"};
inline constexpr std::string_view kArtifactFormatNames[] = {
    "dmg", "pkg", "msi", "msix", "appimage", "deb", "rpm", "apk", "aab", "ipa", "tarball", "oci"};
inline constexpr std::string_view kVpnProfileNames[] = {"BASE", "STRONG", "ULTRA"};

std::string_view name_of(ReleaseChannel v);
std::string_view name_of(ArtifactPlatform v);
std::string_view name_of(ArtifactArch v);
std::string_view name_of(ArtifactFormat v);

// One installable package of a release. Members are named after their JSON keys.
struct Artifact {
  ArtifactPlatform platform{};
  ArtifactArch arch{};
  ArtifactFormat format{};
  std::string url;
  std::uint64_t size = 0;
  std::string sha512;
  std::optional<std::string> minOs;

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Release {
  Version version;
  ReleaseChannel channel{};
  std::uint64_t published = 0;
  std::uint8_t rollout = 100;  // a percentage; values above 100 are kept as read
  std::optional<std::string> notes;
  std::vector<Artifact> artifacts;

  friend bool operator==(const Release&, const Release&) = default;
};

struct FeatureFlag {
  std::string key;
  Version minVersion;
  std::uint8_t rollout = 100;
  std::optional<std::string> entitlement;
  std::optional<std::string> description;

  friend bool operator==(const FeatureFlag&, const FeatureFlag&) = default;
};

// One entry of the security floor.
struct MinSupported {
  ArtifactPlatform platform{};
  Version version;

  friend bool operator==(const MinSupported&, const MinSupported&) = default;
};

// The release manifest: the document held in the body of a SignedManifest.
struct Manifest {
  std::uint32_t schemaVersion = 0;
  std::uint64_t generatedAt = 0;
  std::string keyId;
  std::vector<Release> releases;
  std::vector<MinSupported> minSupported;
  std::vector<FeatureFlag> features;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The signed envelope: `body` is the manifest's text (escapes resolved), `signature` its ML-DSA
// signature in hex, `profile` the parameter set. `keyId` is carried and never consulted.
struct SignedManifest {
  VpnProfile profile{};
  std::string keyId;
  std::string body;
  std::string signature;

  friend bool operator==(const SignedManifest&, const SignedManifest&) = default;
};

// Value readers at a JSON cursor.
json::FaultOr<ReleaseChannel> read_release_channel(json::Cursor& c);
json::FaultOr<ArtifactPlatform> read_artifact_platform(json::Cursor& c);
json::FaultOr<ArtifactArch> read_artifact_arch(json::Cursor& c);
json::FaultOr<ArtifactFormat> read_artifact_format(json::Cursor& c);
json::FaultOr<VpnProfile> read_vpn_profile(json::Cursor& c);
json::FaultOr<std::optional<std::string>> read_optional_string(json::Cursor& c);

json::FaultOr<Artifact> read_artifact(json::Cursor& c);
json::FaultOr<Release> read_release(json::Cursor& c);
json::FaultOr<FeatureFlag> read_feature_flag(json::Cursor& c);
json::FaultOr<MinSupported> read_min_supported(json::Cursor& c);
json::FaultOr<Manifest> read_manifest(json::Cursor& c);
json::FaultOr<SignedManifest> read_signed_manifest(json::Cursor& c);

// Whole documents; positions count in the text given.
std::expected<SignedManifest, json::ReaderError> read_signed_manifest_document(
    std::string_view text);
std::expected<Manifest, json::ReaderError> read_manifest_document(std::string_view text);

}  // namespace veltro
