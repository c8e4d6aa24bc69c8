// The update gate's whole decision: the pinned key decoded, the signed manifest read and its
// ML-DSA signature checked, the body opened and planned for this device. Every outcome, the
// refusals included, is one record; the gate has no error result.
#pragma once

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

// One compact JSON object, the eight keys in declaration order, absent texts as null.
std::string update_gate_result_json(const UpdateGateResult& result);

}  // namespace veltro
