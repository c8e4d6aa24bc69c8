// Release versions: the text form of the running program, the record form of the manifest, and
// the precedence order between them (semantic-versioning rules for pre-release identifiers).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/json/cursor.h"
#include "veltro/update/error.h"

namespace veltro {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // empty: a release version

  // Field-wise equality of the records; precedence is compare_versions.
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses "1.2.3" or "1.2.3-rc.1" after trimming Unicode white space. Failures are Version errors
// naming the trimmed text: "missing {} in {}", "bad {} in {}", "too many components in {}",
// "empty pre-release in {}", "empty pre-release identifier in {}".
UpdateResult<Version> parse_version(std::string_view text);

// "major.minor.patch", then "-" and the identifiers joined with "." when there are any.
std::string format_version(const Version& version);

// Precedence of a relative to b: numbers first, then a release above its pre-releases, then the
// identifiers pair by pair (numeric below non-numeric, numbers by value, others by bytes), then
// the longer list.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// A Version record in JSON: {"major","minor","patch","pre"?} or [major, minor, patch, pre?].
json::FaultOr<Version> read_version(json::Cursor& c);

}  // namespace veltro
