// Test helpers: release manifests signed with a throw-away ML-DSA-87 key made from a fixed seed
// (never the program's pinned key), written as the update server would publish them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "veltro/base/bytes.h"
#include "veltro/crypto/primitives.h"
#include "veltro/json/writer.h"

namespace veltro::update_testing {

struct TestReleaseKey {
  Bytes seed;
  std::string public_hex;  // what the gate is given as the pinned key
};

inline TestReleaseKey test_release_key(std::uint8_t fill) {
  TestReleaseKey key{Bytes(32, fill), {}};
  key.public_hex = hex_encode(sig_public_key(2, key.seed).value());
  return key;
}

// One release with one artifact; `version` is a Version record in JSON ([0, 2, 0], say).
inline std::string release_json(std::string_view version, std::string_view url,
                                std::string_view sha512, int rollout = 100,
                                std::string_view channel = "stable",
                                std::string_view platform = "windows") {
  return fmt::format(
      R"({{"version": {}, "channel": "{}", "published": 1767225600, "rollout": {},)"
      R"( "notes": null, "artifacts": [{{"platform": "{}", "arch": "x86_64", "format": "msi",)"
      R"( "url": "{}", "size": 3000, "sha512": "{}"}}]}})",
      version, channel, rollout, platform, url, sha512);
}

// A manifest body: the releases (JSON objects joined by commas) and the windows floor, if any.
inline std::string manifest_body(std::string_view releases, std::string_view windows_floor = "") {
  std::string floor;
  if (!windows_floor.empty()) {
    floor = fmt::format(R"({{"platform": "windows", "version": {}}})", windows_floor);
  }
  return fmt::format(
      R"({{"schemaVersion": 1, "generatedAt": 1767225600, "keyId": "test", "releases": [{}],)"
      R"( "minSupported": [{}], "features": []}})",
      releases, floor);
}

// The signed envelope; `extra` members (JSON, with a leading comma) are added for readers of the
// same document that look for other keys.
inline std::string signed_envelope(const TestReleaseKey& key, std::string_view body,
                                   std::string_view profile = "ULTRA",
                                   std::string_view extra = "") {
  const Bytes signature = sig_sign(2, key.seed, as_bytes(body)).value();
  std::string out = "{";
  json::append_quoted(out, "profile");
  out += ':';
  json::append_quoted(out, profile);
  out += R"(,"keyId":"test","body":)";
  json::append_quoted(out, body);
  out += R"(,"signature":)";
  json::append_quoted(out, hex_encode(signature));
  out += extra;
  out += '}';
  return out;
}

}  // namespace veltro::update_testing
