// The update gate's whole decision: the pinned key decoded, the signed manifest read and its
// ML-DSA signature checked, the body opened and planned for this device. Every outcome, the
// refusals included, is one record; the gate has no error result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltro/update/plan.h"

namespace veltro {

struct UpdateGateResult {
  bool signature_ok = false;
  // "rejected", "up_to_date", "unsupported", "deferred", "optional", "mandatory"
  std::string status;
  std::optional<std::string> target;  // the chosen release's display version
  std::optional<std::string> artifact_url;
  std::optional<std::string> artifact_sha512;  // as the manifest gives it
  bool may_install = false;
  bool mandatory = false;
  std::string message;

  friend bool operator==(const UpdateGateResult&, const UpdateGateResult&) = default;
};

inline constexpr std::string_view kBadSignatureMessage =
    "manifest ML-DSA signature did NOT verify against the pinned release key \u2014 refusing";

UpdateGateResult evaluate_update_gate(std::string_view manifest_json,
                                      std::string_view release_key_hex,
                                      const UpdateDeviceContext& context);

// What the release key signed about the release a decision names: its notes and when it was
// published (seconds since 1970-01-01 UTC). An update prompt shows these, never the texts that
// whoever answers at the update endpoint writes beside the signed manifest.
struct SignedReleaseTexts {
  std::optional<std::string> notes;
  std::uint64_t published = 0;

  friend bool operator==(const SignedReleaseTexts&, const SignedReleaseTexts&) = default;
};

// The gate's record together with the signed texts of the release it names: `release` is set
// exactly when `result.target` is (a deferred, optional or mandatory decision). The decision
// itself is evaluate_update_gate's, byte for byte; the texts play no part in it.
struct GatedRelease {
  UpdateGateResult result;
  std::optional<SignedReleaseTexts> release;
  // Set where `result.message` quotes the document (a reader's fault in one that does not parse:
  // an unknown profile's name, say): the same message without the quote, for a caller that got the
  // document from someone else and must not hand their words on.
  std::optional<std::string> unquoted_message;
};

GatedRelease evaluate_update_gate_release(std::string_view manifest_json,
                                          std::string_view release_key_hex,
                                          const UpdateDeviceContext& context);

// One compact JSON object, the eight keys in declaration order, absent texts as null.
std::string update_gate_result_json(const UpdateGateResult& result);

}  // namespace veltro
