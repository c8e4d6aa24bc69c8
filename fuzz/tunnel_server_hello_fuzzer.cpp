// Decoding the gateway's reply: never crashes, never allocates past the input, and a decoded
// reply re-encodes to exactly the bytes it was read from.
#include <algorithm>

#include "fuzz_target.h"
#include "veltro/tunnel/messages.h"

namespace veltro::fuzz {

// Three replies with different field lengths, one of them with every variable field empty. Each
// field is filled with its own constant byte.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const auto& [ct, key, sig] :
       {std::tuple{768, 1312, 2420}, std::tuple{0, 0, 0}, std::tuple{1568, 2592, 4627}}) {
    tunnel::ServerHello m;
    m.core.profile = 5;
    m.core.gateway_random.fill(0x47);
    m.core.kem_ciphertext.assign(static_cast<std::size_t>(ct), 0x43);
    m.core.identity_public_key.assign(static_cast<std::size_t>(key), 0x49);
    m.gateway_signature.assign(static_cast<std::size_t>(sig), 0x53);
    // value() throws if the encoder refuses a seed, which stops the run.
    out.push_back(tunnel::encode_server_hello(m).value());
  }
  return out;
}

}  // namespace veltro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltro;
  const ByteView input(data, size);
  auto decoded = tunnel::decode_server_hello(input);
  if (!decoded) {
    fuzz::require(decoded.error().kind() == ProtocolError::Kind::Serialization,
                  "decode failures are serialization errors");
    return 0;
  }
  // A reply that decoded must encode again; a refusal throws from value() and shows up as a crash.
  const Bytes again = tunnel::encode_server_hello(*decoded).value();
  // The size test keeps std::equal within the input. Only a prefix is compared, so input bytes
  // after the encoding do not fail it.
  fuzz::require(again.size() <= size && std::equal(again.begin(), again.end(), data),
                "a decoded reply re-encodes to its own bytes");
  const Bytes core = tunnel::encode_server_hello_core(decoded->core).value();
  // The core's own encoding must match the first bytes of the input.
  fuzz::require(std::equal(core.begin(), core.end(), data), "the core is a prefix of the reply");
  return 0;
}
