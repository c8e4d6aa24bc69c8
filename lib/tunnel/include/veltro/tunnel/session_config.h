// The gateway's session configuration: the payload of its first sealed packet (kind Control).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veltro/base/bytes.h"
#include "veltro/tunnel/codec.h"

namespace veltro::tunnel {

// The texts stay exactly as the gateway sent them; nothing here parses or judges them.
struct SessionConfig {
  std::string assigned_ip;
  std::string gateway_ip;
  std::uint8_t prefix_len = 0;
  std::uint16_t mtu = 0;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// The decoder's message text on failure; the caller reports it as a Serialization error. Bytes
// after `search_domains` are ignored.
DecodeResult<SessionConfig> decode_session_config(ByteView payload);

// The gateway's side: the encoded configuration, in one buffer of its exact size.
Bytes encode_session_config(const SessionConfig& config);

}  // namespace veltro::tunnel
