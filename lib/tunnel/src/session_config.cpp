#include "veltro/tunnel/session_config.h"

namespace veltro::tunnel {

DecodeResult<SessionConfig> decode_session_config(ByteView payload) {
  Reader r(payload);
  SessionConfig c;
  auto assigned_ip = r.text();
  if (!assigned_ip) return std::unexpected(std::move(assigned_ip.error()));
  auto gateway_ip = r.text();
  if (!gateway_ip) return std::unexpected(std::move(gateway_ip.error()));
  auto prefix_len = r.u8();
  if (!prefix_len) return std::unexpected(std::move(prefix_len.error()));
  auto mtu = r.u16();
  if (!mtu) return std::unexpected(std::move(mtu.error()));
  auto dns_servers = r.text_list();
  if (!dns_servers) return std::unexpected(std::move(dns_servers.error()));
  auto search_domains = r.text_list();
  if (!search_domains) return std::unexpected(std::move(search_domains.error()));
  c.assigned_ip = std::move(*assigned_ip);
  c.gateway_ip = std::move(*gateway_ip);
  c.prefix_len = *prefix_len;
  c.mtu = *mtu;
  c.dns_servers = std::move(*dns_servers);
  c.search_domains = std::move(*search_domains);
  return c;
}

Bytes encode_session_config(const SessionConfig& c) {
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
