// Gateway addresses as the user writes them: "IPv4:port" or "[IPv6]:port". Names are not
// resolved.
#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace veltro::gateway {

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace veltro::gateway
