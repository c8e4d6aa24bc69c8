// Gateway addresses as the user writes them. Names are not resolved.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace veltro::gateway {

// "a.b.c.d:port" or "[IPv6%zone]:port", exactly (no names, no blanks, no leading zeros in an
// IPv4 number). Fails with "invalid socket address syntax".
std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text);

}  // namespace veltro::gateway
