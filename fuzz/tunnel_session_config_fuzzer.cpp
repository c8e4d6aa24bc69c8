// Decoding the session configuration: never crashes, never trusts a count, only valid UTF-8 gets
// through, and a decoded configuration re-encodes to the bytes it was read from.
#include <algorithm>

#include "fuzz_target.h"
#include "veltro/tunnel/codec.h"
#include "veltro/tunnel/session_config.h"

namespace veltro::fuzz {

std::vector<Bytes> seeds() {
  return {
      tunnel::encode_session_config({"10.8.0.2", "10.8.0.1", 24, 1420, {"1.1.1.1"}, {"corp"}}),
      tunnel::encode_session_config({}),
      tunnel::encode_session_config({"fd00::2", "fd00::1", 64, 1280, {"fd00::53", "::1"}, {}}),
  };
}

}  // namespace veltro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltro;
  auto decoded = tunnel::decode_session_config(ByteView(data, size));
  if (!decoded) return 0;
  auto valid = [](const std::string& s) { return !tunnel::utf8_error_description(as_bytes(s)); };
  fuzz::require(valid(decoded->assigned_ip) && valid(decoded->gateway_ip) &&
                    std::ranges::all_of(decoded->dns_servers, valid) &&
                    std::ranges::all_of(decoded->search_domains, valid),
                "decoded texts are valid UTF-8");
  const Bytes again = tunnel::encode_session_config(*decoded);
  fuzz::require(again.size() <= size && std::equal(again.begin(), again.end(), data),
                "a decoded configuration re-encodes to its own bytes");
  return 0;
}
