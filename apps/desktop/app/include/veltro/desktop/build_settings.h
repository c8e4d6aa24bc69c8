// Values fixed when the program is built, set as CMake cache settings (see this folder's
// CMakeLists.txt): the update server, the updater's minisign key, the pinned release key and the
// publisher's name. Public values, never secrets.
#pragma once

#include <string_view>

namespace veltro::desktop::build {

// The update server's host name ("veltro.app"): the feed address and the updater's endpoint.
std::string_view update_host();
// The updater's public key: a minisign public-key file, base64 (152 characters).
std::string_view updater_pubkey();
// The ML-DSA-87 public key that signs release manifests, 5,184 lower-case hex characters.
std::string_view release_key_hex();
// Names the publisher (package authors, the Windows legal notice).
std::string_view publisher();

}  // namespace veltro::desktop::build
