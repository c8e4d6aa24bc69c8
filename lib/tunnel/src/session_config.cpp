/*
 * Encodes and decodes a session configuration as six fields in fixed order: the assigned and
 * gateway addresses as text, the prefix length as one byte, the MTU as two bytes, then the DNS
 * servers and the search domains as text lists.
 */
#include "veltro/tunnel/session_config.h"

namespace veltro::tunnel {

// The first field that fails to read returns its error at once, so decoding stops there.
DecodeResult<SessionConfig> decode_session_config(ByteView payload) {
  Reader r(payload);
  SessionConfig c;
  if (auto e = read_to(r.text(), c.assigned_ip)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.text(), c.gateway_ip)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.u8(), c.prefix_len)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.u16(), c.mtu)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.text_list(), c.dns_servers)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.text_list(), c.search_domains)) return std::unexpected(std::move(*e));
  return c;
}

Bytes encode_session_config(const SessionConfig& c) {
  // The Writer is sized up front, where 1 and 2 are the widths of prefix_len and mtu.
  Writer w(encoded_string_size(c.assigned_ip.size()) + encoded_string_size(c.gateway_ip.size()) +
           1 + 2 + encoded_text_list_size(c.dns_servers) +
           encoded_text_list_size(c.search_domains));
  w.text(c.assigned_ip);
  w.text(c.gateway_ip);
  w.u8(c.prefix_len);
  w.u16(c.mtu);
  w.text_list(c.dns_servers);
  w.text_list(c.search_domains);
  return std::move(w).finish();
}

}  // namespace veltro::tunnel
