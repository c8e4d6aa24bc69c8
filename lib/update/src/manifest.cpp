/*
 * Reads the update manifest and its signed envelope from JSON through json::Cursor. Each record
 * type has a constant field table and a reader that hands read_into a lambda. The cursor calls
 * that lambda with the index of each field it meets, and a switch on the index stores the value
 * into the record being built. Enum names come from shared name tables, which serve both printing
 * (name_of) and reading (read_enum). The two document entry points read a whole text whose root is
 * one record.
 */
#include "veltro/update/manifest.h"

namespace veltro {
namespace {

// Moves the fault out of a failed result into a std::unexpected, which converts to a FaultOr of
// any value type, so a reader can return it whatever it produces.
template <typename T>
std::unexpected<json::Fault> pass(json::FaultOr<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// Passes a named element reader, such as read_artifact, to Cursor::read_list for a JSON list of T.
template <typename T>
json::FaultOr<std::vector<T>> read_list_of(json::Cursor& c,
                                           json::FaultOr<T> (*read_element)(json::Cursor&)) {
  return c.read_list(read_element);
}

// The switch in read_artifact maps these positions one to one, from 0 for platform through 5 for
// sha512, and its default case takes minOs, the last entry. Reordering the table means reordering
// the cases.
constexpr json::Field kArtifactFields[] = {{"platform"}, {"arch"},   {"format"},      {"url"},
                                           {"size"},     {"sha512"}, {"minOs", false}};
// The element count in the second text matches the table's seven entries and has to follow it when
// fields change.
constexpr json::Record kArtifactRecord{"struct Artifact", "struct Artifact with 7 elements",
                                       kArtifactFields};

// Positions here drive read_release; its default case takes artifacts, the sixth entry.
constexpr json::Field kReleaseFields[] = {{"version"},        {"channel"},      {"published"},
                                          {"rollout", false}, {"notes", false}, {"artifacts"}};
constexpr json::Record kReleaseRecord{"struct Release", "struct Release with 6 elements",
                                      kReleaseFields};

constexpr json::Field kFeatureFlagFields[] = {
    {"key"}, {"minVersion"}, {"rollout", false}, {"entitlement", false}, {"description", false}};
constexpr json::Record kFeatureFlagRecord{"struct FeatureFlag",
                                          "struct FeatureFlag with 5 elements", kFeatureFlagFields};

constexpr json::Field kMinSupportedFields[] = {{"platform"}, {"version"}};
constexpr json::Record kMinSupportedRecord{
    "struct MinSupported", "struct MinSupported with 2 elements", kMinSupportedFields};

// read_manifest depends on this order; its default case is features.
constexpr json::Field kManifestFields[] = {
    {"schemaVersion"}, {"generatedAt"},         {"keyId"},
    {"releases"},      {"minSupported", false}, {"features", false}};
constexpr json::Record kManifestRecord{"struct Manifest", "struct Manifest with 6 elements",
                                       kManifestFields};

// read_signed_manifest takes signature in its default case.
constexpr json::Field kSignedManifestFields[] = {{"profile"}, {"keyId"}, {"body"}, {"signature"}};
constexpr json::Record kSignedManifestRecord{
    "struct SignedManifest", "struct SignedManifest with 4 elements", kSignedManifestFields};

// Reads a record whose fields `read_field` stores into `out`.
template <typename T, typename F>
json::FaultOr<T> read_into(json::Cursor& c, const json::Record& record, T out, F read_field) {
  // Captures out by reference, so every field the cursor reports writes into the same record,
  // which is returned once read_record succeeds; on a fault the partly filled record is dropped.
  auto fields = [&](json::Cursor& in, std::size_t field) { return read_field(in, field, out); };
  if (auto ok = c.read_record(record, fields); !ok) return pass(ok);
  return out;
}

}  // namespace

// Indexes the name table by the enumerator's integer value, so position i of each table names the
// enumerator whose value is i; the read_ functions below read with the same tables, which keeps
// both directions in step.
std::string_view name_of(ReleaseChannel v) {
  return kReleaseChannelNames[static_cast<int>(v)];
}
std::string_view name_of(ArtifactPlatform v) {
  return kArtifactPlatformNames[static_cast<int>(v)];
}
std::string_view name_of(ArtifactArch v) {
  return kArtifactArchNames[static_cast<int>(v)];
}
std::string_view name_of(ArtifactFormat v) {
  return kArtifactFormatNames[static_cast<int>(v)];
}

json::FaultOr<ReleaseChannel> read_release_channel(json::Cursor& c) {
  return c.read_enum<ReleaseChannel>(kReleaseChannelNames);
}
json::FaultOr<ArtifactPlatform> read_artifact_platform(json::Cursor& c) {
  return c.read_enum<ArtifactPlatform>(kArtifactPlatformNames);
}
json::FaultOr<ArtifactArch> read_artifact_arch(json::Cursor& c) {
  return c.read_enum<ArtifactArch>(kArtifactArchNames);
}
json::FaultOr<ArtifactFormat> read_artifact_format(json::Cursor& c) {
  return c.read_enum<ArtifactFormat>(kArtifactFormatNames);
}
json::FaultOr<VpnProfile> read_vpn_profile(json::Cursor& c) {
  return c.read_enum<VpnProfile>(kVpnProfileNames);
}
// The optional fields notes, minOs, entitlement and description are all read through here.
json::FaultOr<std::optional<std::string>> read_optional_string(json::Cursor& c) {
  return c.read_optional([](json::Cursor& in) { return in.read_string(); });
}

// Each record reader starts read_into from a default-constructed record, so a field the document
// omits keeps its default value.
json::FaultOr<Artifact> read_artifact(json::Cursor& c) {
  return read_into(c, kArtifactRecord, Artifact{},
                   [](json::Cursor& in, std::size_t field, Artifact& a) -> json::FaultOr<void> {
                     switch (field) {
                       case 0:
                         return json::into(a.platform, read_artifact_platform(in));
                       case 1:
                         return json::into(a.arch, read_artifact_arch(in));
                       case 2:
                         return json::into(a.format, read_artifact_format(in));
                       case 3:
                         return json::into(a.url, in.read_string());
                       case 4:
                         return json::into(a.size, in.read_u64());
                       case 5:
                         return json::into(a.sha512, in.read_string());
                       default:
                         return json::into(a.minOs, read_optional_string(in));
                     }
                   });
}

json::FaultOr<Release> read_release(json::Cursor& c) {
  return read_into(c, kReleaseRecord, Release{},
                   [](json::Cursor& in, std::size_t field, Release& r) -> json::FaultOr<void> {
                     switch (field) {
                       case 0:
                         return json::into(r.version, read_version(in));
                       case 1:
                         return json::into(r.channel, read_release_channel(in));
                       case 2:
                         return json::into(r.published, in.read_u64());
                       case 3:
                         // rollout is read through read_u8; plan_update treats 0 as admitting
                         // nobody and 100 or more as admitting everybody.
                         return json::into(r.rollout, in.read_u8());
                       case 4:
                         return json::into(r.notes, read_optional_string(in));
                       default:
                         return json::into(r.artifacts, read_list_of(in, read_artifact));
                     }
                   });
}

json::FaultOr<FeatureFlag> read_feature_flag(json::Cursor& c) {
  return read_into(c, kFeatureFlagRecord, FeatureFlag{},
                   [](json::Cursor& in, std::size_t field, FeatureFlag& f) -> json::FaultOr<void> {
                     switch (field) {
                       case 0:
                         return json::into(f.key, in.read_string());
                       case 1:
                         return json::into(f.minVersion, read_version(in));
                       case 2:
                         return json::into(f.rollout, in.read_u8());
                       case 3:
                         return json::into(f.entitlement, read_optional_string(in));
                       default:
                         return json::into(f.description, read_optional_string(in));
                     }
                   });
}

json::FaultOr<MinSupported> read_min_supported(json::Cursor& c) {
  return read_into(c, kMinSupportedRecord, MinSupported{},
                   [](json::Cursor& in, std::size_t field, MinSupported& m) -> json::FaultOr<void> {
                     // Two fields only: index 0 is platform, and anything else is version.
                     if (field == 0) return json::into(m.platform, read_artifact_platform(in));
                     return json::into(m.version, read_version(in));
                   });
}

json::FaultOr<Manifest> read_manifest(json::Cursor& c) {
  return read_into(c, kManifestRecord, Manifest{},
                   [](json::Cursor& in, std::size_t field, Manifest& m) -> json::FaultOr<void> {
                     switch (field) {
                       case 0:
                         return json::into(m.schemaVersion, in.read_u32());
                       case 1:
                         return json::into(m.generatedAt, in.read_u64());
                       case 2:
                         return json::into(m.keyId, in.read_string());
                       case 3:
                         // Releases keep their document order, which select_candidate's tie rule
                         // depends on.
                         return json::into(m.releases, read_list_of(in, read_release));
                       case 4:
                         // Order matters here too: below_security_floor uses only the first entry
                         // for a platform.
                         return json::into(m.minSupported, read_list_of(in, read_min_supported));
                       default:
                         return json::into(m.features, read_list_of(in, read_feature_flag));
                     }
                   });
}

json::FaultOr<SignedManifest> read_signed_manifest(json::Cursor& c) {
  return read_into(
      c, kSignedManifestRecord, SignedManifest{},
      [](json::Cursor& in, std::size_t field, SignedManifest& s) -> json::FaultOr<void> {
        switch (field) {
          case 0:
            return json::into(s.profile, read_vpn_profile(in));
          case 1:
            return json::into(s.keyId, in.read_string());
          case 2:
            // The body stays a string: open_manifest parses it separately, and the signature
            // covers these exact bytes.
            return json::into(s.body, in.read_string());
          default:
            return json::into(s.signature, in.read_string());
        }
      });
}

// Entry point for the envelope; gate.cpp calls it before any signature check, so nothing in the
// body has been read at that point.
std::expected<SignedManifest, json::ReaderError> read_signed_manifest_document(
    std::string_view text) {
  return json::read_document(text, read_signed_manifest, json::Policy::kNextByte);
}

std::expected<Manifest, json::ReaderError> read_manifest_document(std::string_view text) {
  return json::read_document(text, read_manifest, json::Policy::kNextByte);
}

}  // namespace veltro
