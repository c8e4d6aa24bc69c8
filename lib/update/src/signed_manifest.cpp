/*
 * Reads a signed-manifest envelope, verifies its hex signature over the body text at the envelope
 * profile's level, and reads the body as a manifest. Reader failures become decode errors that
 * carry the reader's message.
 */
#include "veltro/update/signed_manifest.h"

#include "veltro/crypto/primitives.h"

namespace veltro {

UpdateResult<SignedManifest> parse_signed_manifest(std::string_view text) {
  auto envelope = read_signed_manifest_document(text);
  if (!envelope) return std::unexpected(UpdateError::decode(envelope.error().display()));
  return std::move(*envelope);
}

bool verify_signed_manifest(const SignedManifest& envelope, ByteView public_key) {
  const auto signature = hex_decode(envelope.signature);
  // Hex that cannot be decoded counts as a failed check, not as an error.
  if (!signature) return false;
  return sig_verify(profile_level(envelope.profile), public_key, as_bytes(envelope.body),
                    *signature);
}

UpdateResult<Manifest> open_manifest(const SignedManifest& envelope) {
  auto manifest = read_manifest_document(envelope.body);
  if (!manifest) return std::unexpected(UpdateError::decode(manifest.error().display()));
  return std::move(*manifest);
}

}  // namespace veltro
