// The signed-manifest check: read the envelope, verify its ML-DSA signature over the body bytes
// against a public key supplied by the caller, and only then open the body.
#pragma once

#include <string_view>

#include "veltro/base/bytes.h"
#include "veltro/update/error.h"
#include "veltro/update/manifest.h"

namespace veltro {

// The envelope text as a SignedManifest, or Decode with the reader's
// "{message} at line {line} column {column}".
UpdateResult<SignedManifest> parse_signed_manifest(std::string_view text);

// True only when `signature` is hex (either case, even length, nothing else) and verifies over
// the bytes of `body` with the ML-DSA parameter set of `profile` and this public key. A key or
// signature of the wrong size for the profile gives false.
bool verify_signed_manifest(const SignedManifest& envelope, ByteView public_key);

// The body as a Manifest, or Decode; positions count within the body. Does not verify.
UpdateResult<Manifest> open_manifest(const SignedManifest& envelope);

}  // namespace veltro
