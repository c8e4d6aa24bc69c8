/*
 * Parses, prints, orders and reads from JSON versions made of three unsigned 64-bit numbers plus
 * optional dot-separated pre-release identifiers after the first dash. parse_version trims the
 * text, splits the core on dots and checks each piece with parse_number. compare_versions orders
 * the numbers, ranks a release above its pre-releases and compares identifiers with
 * compare_identifiers. read_version fills the same Version through a record reader keyed by field
 * index, in which the pre-release list is the optional fourth field.
 */
#include "veltro/update/version.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "veltro/base/bytes.h"

namespace veltro {
namespace {

// An optional single "+", then one or more ASCII digits, at most 2^64 - 1; leading zeros allowed.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Guards against overflow before multiplying. With value 1844674407370955161 and digit 6, (max
    // - 6) / 10 is 1844674407370955160, so the text is refused. Digit 5 passes and gives exactly
    // 2^64 - 1.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = s.find(separator);
    // With no separator left, substr with npos takes the rest. So "1..2" yields "1", "", "2", and
    // an empty input yields one empty piece.
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = parse_number(a);
  const auto nb = parse_number(b);
  // Numeric identifiers compare by value and rank below alphanumeric ones, so "9" < "10" <
  // "alpha". Because parse_number allows a "+" and leading zeros, "01" and "+1" compare equal to
  // "1".
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  // Bytes compared as unsigned values; a proper prefix is less.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

// The false flag marks pre as the one field that may be left out, so a three-element array such as
// [0, 2, 0] is a full version.
constexpr json::Field kVersionFields[] = {{"major"}, {"minor"}, {"patch"}, {"pre", false}};
constexpr json::Record kVersionRecord{"struct Version", "struct Version with 4 elements",
                                      kVersionFields};

}  // namespace

UpdateResult<Version> parse_version(std::string_view text) {
  // Surrounding whitespace is dropped, so " 0.1.0 " parses as 0.1.0. A space inside still fails
  // the number check.
  const std::string_view t = trim_unicode_whitespace(text);
  // Everything after the first dash is pre-release, so later dashes stay inside identifiers:
  // "1.2.3-rc-1" holds the one identifier "rc-1".
  const std::size_t dash = t.find('-');
  const std::string_view core = t.substr(0, dash);
  const auto pieces = split(core, '.');

  Version v;
  std::uint64_t* const slots[] = {&v.major, &v.minor, &v.patch};
  constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= pieces.size())
      return std::unexpected(UpdateError::version(fmt::format("missing {} in {}", kNames[i], t)));
    const auto n = parse_number(pieces[i]);
    if (!n) return std::unexpected(UpdateError::version(fmt::format("bad {} in {}", kNames[i], t)));
    *slots[i] = *n;
  }
  if (pieces.size() > 3) {
    return std::unexpected(UpdateError::version(fmt::format("too many components in {}", t)));
  }
  if (dash != std::string_view::npos) {
    const std::string_view pre = t.substr(dash + 1);
    // "1.2.3-" is refused here, and "1.2.3-a..b" fails on its empty middle identifier.
    if (pre.empty()) {
      return std::unexpected(UpdateError::version(fmt::format("empty pre-release in {}", t)));
    }
    for (const std::string_view id : split(pre, '.')) {
      if (id.empty()) {
        return std::unexpected(
            UpdateError::version(fmt::format("empty pre-release identifier in {}", t)));
      }
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::string format_version(const Version& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  // Numbers are printed from their values, so "01.2.3" comes back as "1.2.3". Identifiers are
  // printed as stored.
  if (!version.pre.empty()) out += "-" + fmt::format("{}", fmt::join(version.pre, "."));
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // If either side is a release, false <=> true is less, so 1.0.0-rc < 1.0.0. Two releases compare
  // equal.
  if (a.pre.empty() || b.pre.empty()) {
    // A release ranks above its pre-releases.
    return a.pre.empty() <=> b.pre.empty();
  }
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list ranks higher, so rc.1 < rc.1.1.
  return a.pre.size() <=> b.pre.size();
}

json::FaultOr<Version> read_version(json::Cursor& c) {
  Version v;
  // Field indices follow kVersionFields: 0 to 2 are the numbers, and any other index is the
  // pre-release list of strings.
  auto fields = [&](json::Cursor& in, std::size_t field) -> json::FaultOr<void> {
    switch (field) {
      case 0:
        return json::into(v.major, in.read_u64());
      case 1:
        return json::into(v.minor, in.read_u64());
      case 2:
        return json::into(v.patch, in.read_u64());
      default:
        return json::into(v.pre, in.read_list([](json::Cursor& e) { return e.read_string(); }));
    }
  };
  if (auto ok = c.read_record(kVersionRecord, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return v;
}

}  // namespace veltro
