#include "veltro/gateway/endpoint.h"

#include <charconv>
#include <string>

#include <asio/ip/address.hpp>

namespace veltro::gateway {

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }

  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  asio::error_code parse_error;
  const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) return std::nullopt;
  // IPv6 needs its brackets (the colons would be ambiguous otherwise); IPv4 must not have them.
  if (address.is_v6() != bracketed) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace veltro::gateway
