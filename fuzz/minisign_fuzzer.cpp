// The minisign readers over arbitrary bytes: the public key comes from the program's settings, the
// signature file from a release description that whoever answers at the update endpoint writes.
// An input is the public-key text, a NUL byte, the signature text, a NUL byte and the signed data;
// each text is read as it is and, when it decodes, as base64 (the form the settings and the
// description carry). Besides the sanitizers it checks that reading is repeatable, that an
// accepted key or signature written out again reads back as itself, that a decoded base64 text has
// exactly the length its characters promise, and that verification refuses another key's signature
// by its key id, before any cryptography.
// Built as a libFuzzer target (fuzz/smoke.sh) and as a replay program for CTest that runs the seeds
// and deterministic mutations of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "veltro/updater/minisign.h"

namespace {

using veltro::Bytes;

// The test key and its two signatures of the same file (the updater tests' fixtures).
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 2C26D19A3E3E37D7\n"
    "RWTXNz4+mtEmLEngjiwxa1GWZ1WH2DUJwNbSgFBds+f9xdLoJ3wOgFHj\n";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTXNz4+mtEmLLK4HAY0PhgTBCG3GnHayjfVGCKNMf5pmht61f9/r6/STnFPQzlI9FgJFKCcKOwKsls7hEkfOhWaWTl+"
    "kh/SCQA=\n"
    "trusted comment: veltro 1.2.0 test package\n"
    "75KWUgq4lXVFWSMTRcxVUdUPQrBdx0GvWdYsO5N08ZMjkay675ALt+XPqz5PMMxLTgqHqq+/l6KVH63uwjMtDw==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTXNz4+mtEmLDudw/7tsxBMy8ky47CfFuO9lN5vkDt/7i4MbMM2T5TkYdeG81OsAnmhjvrI0dklI8HNEltnX/EI/"
    "I9yHuBcXQg=\n"
    "trusted comment: veltro 1.2.0 test package (legacy)\n"
    "6AwKS+nl7W0H6OFjZVmGKdWC2fsrXTaVx156AsAWq8Uo5D9Of90WW8NAcBmQeDAYXb8xXkiDqkBsRD8C/ugSBg==\n";

std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned n = unsigned{data[i]} << 16;
    if (i + 1 < size) n |= unsigned{data[i + 1]} << 8;
    if (i + 2 < size) n |= unsigned{data[i + 2]};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

template <std::size_t N>
std::string base64_of(std::string_view prefix, const std::array<std::uint8_t, N>& a,
                      const std::uint8_t* rest = nullptr, std::size_t rest_size = 0) {
  std::vector<std::uint8_t> raw(prefix.begin(), prefix.end());
  raw.insert(raw.end(), a.begin(), a.end());
  if (rest != nullptr) raw.insert(raw.end(), rest, rest + rest_size);
  return base64(raw.data(), raw.size());
}

std::string key_file(const veltro::updater::MinisignPublicKey& key) {
  return "untrusted comment: written again\n" +
         base64_of("Ed", key.key_id, key.key.data(), key.key.size()) + "\n";
}

// CRLF line ends: the reader takes one "\r" off a line's end, so a trusted comment that itself
// ends in "\r" is written faithfully only so.
std::string signature_file(const veltro::updater::MinisignSignature& sig) {
  return "untrusted comment: written again\r\n" +
         base64_of(sig.prehashed ? "ED" : "Ed", sig.key_id, sig.signature.data(),
                   sig.signature.size()) +
         "\r\ntrusted comment: " + sig.trusted_comment + "\r\n" +
         base64(sig.global_signature.data(), sig.global_signature.size()) + "\r\n";
}

bool same_key(const veltro::updater::MinisignPublicKey& a,
              const veltro::updater::MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

bool same_signature(const veltro::updater::MinisignSignature& a,
                    const veltro::updater::MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

std::vector<std::string_view> parts_of(std::string_view input) {
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  return parts;
}

// The text as it is, and its base64 decoding when there is one.
std::vector<std::string> readings_of(std::string_view text) {
  using namespace veltro::updater;
  std::vector<std::string> readings{std::string(text)};
  const auto decoded = base64_decode(text);
  const auto again = base64_decode(text);
  veltro::fuzz::require(decoded.has_value() == again.has_value(), "base64 decodes repeatably");
  if (!decoded) return readings;
  veltro::fuzz::require(*decoded == *again, "base64 decodes repeatably");
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  veltro::fuzz::require(text.size() % 4 == 0 && decoded->size() == text.size() / 4 * 3 - padding,
                        "decoded base64 has the length its characters promise");
  readings.emplace_back(decoded->begin(), decoded->end());
  return readings;
}

}  // namespace

namespace veltro::fuzz {

std::vector<Bytes> seeds() {
  const auto join = [](std::string_view key, std::string_view sig, std::string_view data) {
    std::string input(key);
    input += '\0';
    input += sig;
    input += '\0';
    input += data;
    return text_bytes(input);
  };
  const auto b64 = [](std::string_view text) {
    return base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  return {
      join(kPublicKey, kPrehashed, "package"),
      join(kPublicKey, kLegacy, "package"),
      join(kPublicKey.substr(kPublicKey.find('\n') + 1), kPrehashed, ""),
      join(b64(kPublicKey), b64(kLegacy), "package"),
  };
}

}  // namespace veltro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltro;
  using namespace veltro::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parts = parts_of(input);

  std::vector<MinisignPublicKey> keys;
  for (const std::string& text : readings_of(parts[0])) {
    const auto key = parse_minisign_public_key(text);
    const auto again = parse_minisign_public_key(text);
    fuzz::require(key.has_value() == again.has_value(), "a key reads repeatably");
    if (!key) {
      fuzz::require(key.error().message() == again.error().message(), "a key reads repeatably");
      fuzz::require(!key.error().message().empty(), "a refused key says why");
      continue;
    }
    fuzz::require(same_key(*key, *again), "a key reads repeatably");
    const auto reread = parse_minisign_public_key(key_file(*key));
    fuzz::require(reread && same_key(*reread, *key), "an accepted key, written out, reads back");
    keys.push_back(*key);
  }
  if (parts.size() < 2) return 0;

  std::vector<MinisignSignature> signatures;
  for (const std::string& text : readings_of(parts[1])) {
    const auto sig = parse_minisign_signature(text);
    const auto again = parse_minisign_signature(text);
    fuzz::require(sig.has_value() == again.has_value(), "a signature reads repeatably");
    if (!sig) {
      fuzz::require(sig.error().message() == again.error().message(),
                    "a signature reads repeatably");
      fuzz::require(!sig.error().message().empty(), "a refused signature says why");
      continue;
    }
    fuzz::require(same_signature(*sig, *again), "a signature reads repeatably");
    fuzz::require(sig->trusted_comment.find('\n') == std::string::npos,
                  "a trusted comment is one line");
    const auto reread = parse_minisign_signature(signature_file(*sig));
    fuzz::require(reread && same_signature(*reread, *sig),
                  "an accepted signature, written out, reads back");
    signatures.push_back(*sig);
  }

  const std::string_view signed_data = parts.size() > 2 ? parts[2] : std::string_view();
  for (const auto& key : keys) {
    for (const auto& sig : signatures) {
      const auto signer = minisign_verify_signer(key, sig);
      const auto verified = minisign_verify(key, sig, as_bytes(signed_data));
      if (sig.key_id != key.key_id) {
        fuzz::require(!signer && signer.error().message() ==
                                     "the signature was made with another key than the one "
                                     "configured",
                      "another key's signature is refused by its key id");
      }
      if (!signer) {
        fuzz::require(!verified && verified.error().message() == signer.error().message(),
                      "verification refuses what the signer check refuses, with its text");
      }
    }
  }
  return 0;
}
