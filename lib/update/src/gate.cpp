/*
 * Runs the whole update gate over a manifest document and a pinned key: decode the key, parse the
 * envelope, verify the signature, open the body, then plan. Each failure stops the chain with a
 * rejected result. Once the signature holds, results carry signature_ok and a status of
 * up_to_date, unsupported, deferred, optional or mandatory. evaluate_update_gate_release also
 * returns the chosen release's notes and publication time, and update_gate_result_json writes a
 * result with a fixed key order.
 */
#include "veltro/update/gate.h"

#include <fmt/format.h>

#include "veltro/base/bytes.h"
#include "veltro/json/writer.h"
#include "veltro/update/manifest.h"
#include "veltro/update/signed_manifest.h"

namespace veltro {
namespace {

// Sets only status and message; signature_ok, may_install and the other fields keep the result's
// defaults.
UpdateGateResult rejected(std::string message) {
  UpdateGateResult r;
  r.status = "rejected";
  r.message = std::move(message);
  return r;
}

// A decision that names no release.
GatedRelease alone(UpdateGateResult result) {
  GatedRelease gated;
  gated.result = std::move(result);
  return gated;
}

// Every result built here has passed signature verification and the opening of the body.
UpdateGateResult verified(std::string status, std::string message) {
  UpdateGateResult r;
  r.signature_ok = true;
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

}  // namespace

UpdateGateResult evaluate_update_gate(std::string_view manifest_json,
                                      std::string_view release_key_hex,
                                      const UpdateDeviceContext& context) {
  // Drops the release texts and the unquoted message, keeping only the decision.
  return evaluate_update_gate_release(manifest_json, release_key_hex, context).result;
}

GatedRelease evaluate_update_gate_release(std::string_view manifest_json,
                                          std::string_view release_key_hex,
                                          const UpdateDeviceContext& context) {
  // The key comes first: a bad key hides every fault of the manifest.
  const auto key = hex_decode_checked(trim_unicode_whitespace(release_key_hex));
  if (!key) {
    return alone(rejected(fmt::format("pinned key is not valid hex: {}", key.error().message())));
  }

  const auto envelope = read_signed_manifest_document(manifest_json);
  if (!envelope) {
    const auto did_not_parse = [](std::string fault) {
      return fmt::format("manifest did not parse: {}",
                         update_error_message(UpdateError::decode(std::move(fault))));
    };
    // The same reader fault is rendered twice: through display for the result's message, and
    // through display_plain for unquoted_message.
    GatedRelease gated = alone(rejected(did_not_parse(envelope.error().display())));
    gated.unquoted_message = did_not_parse(envelope.error().display_plain());
    return gated;
  }
  if (!verify_signed_manifest(*envelope, *key)) {
    return alone(rejected(std::string(kBadSignatureMessage)));
  }
  // A signed body that is no manifest is refused like a bad signature: the publisher's key
  // signed something this program cannot read, and saying more would help nobody.
  const auto manifest = open_manifest(*envelope);
  if (!manifest) return alone(rejected(std::string(kBadSignatureMessage)));

  const UpdateDecision decision = plan_update(*manifest, context);
  if (decision.kind == UpdateDecision::Kind::NoUpdate) {
    // unsupported means that no eligible release exists although the first floor entry for the
    // platform is above the running version.
    return alone(verified(below_security_floor(*manifest, context) ? "unsupported" : "up_to_date",
                          "no applicable update"));
  }
  // The release the decision names, read from the same verified body.
  const Release* chosen = candidate_release(*manifest, context);
  GatedRelease gated;
  if (chosen != nullptr) gated.release = SignedReleaseTexts{chosen->notes, chosen->published};
  switch (decision.kind) {
    case UpdateDecision::Kind::NoUpdate:
      break;  // answered above
    case UpdateDecision::Kind::Deferred:
      gated.result = verified(
          "deferred", "update available but this device is not in the current rollout wave yet");
      // Deferred names the version only: no artifact is copied and may_install is not set here, so
      // apply_update stops at its may_install test.
      gated.result.target = format_version(decision.version);
      return gated;
    case UpdateDecision::Kind::Optional:
    case UpdateDecision::Kind::Mandatory: {
      const bool mandatory = decision.kind == UpdateDecision::Kind::Mandatory;
      UpdateGateResult& r = gated.result;
      r = mandatory
              ? verified("mandatory", "mandatory update: current build is below the security floor")
              : verified("optional", "optional update available");
      r.target = format_version(decision.version);
      r.artifact_url = decision.artifact.url;
      r.artifact_sha512 = decision.artifact.sha512;
      // Only these two kinds lead on to apply_update's install path.
      r.may_install = true;
      r.mandatory = mandatory;
      return gated;
    }
  }
  return alone(rejected(std::string(kBadSignatureMessage)));  // unreachable: every kind is handled
}

std::string update_gate_result_json(const UpdateGateResult& r) {
  json::Writer w;
  w.begin_object();
  w.key("signature_ok").boolean(r.signature_ok);
  w.key("status").string(r.status);
  // Absent optional fields go through optional_string; the keys are written in this order every
  // time.
  w.key("target").optional_string(r.target);
  w.key("artifact_url").optional_string(r.artifact_url);
  w.key("artifact_sha512").optional_string(r.artifact_sha512);
  w.key("may_install").boolean(r.may_install);
  w.key("mandatory").boolean(r.mandatory);
  w.key("message").string(r.message);
  w.end_object();
  return w.take();
}

}  // namespace veltro
