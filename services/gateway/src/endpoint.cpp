#include "veltro/gateway/endpoint.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace veltro::gateway {

namespace {

constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

// A backtracking reader over the address text: every rule either succeeds and moves on, or fails
// and leaves the position where it was.
class AddressReader {
 public:
  explicit AddressReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits in `radix`, at most `max_digits` of them (0: any number), value at most `max`. With
  // `allow_zero_prefix` false, a number of two or more digits may not begin with 0.
  std::optional<std::uint64_t> number(unsigned radix, std::size_t max_digits, std::uint64_t max,
                                      bool allow_zero_prefix) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size()) {
      const int d = digit(text_[pos_], radix);
      if (d < 0) break;
      ++pos_;
      ++digits;
      if ((max_digits != 0 && digits > max_digits) ||
          value > (max - static_cast<unsigned>(d)) / radix) {
        pos_ = start;
        return std::nullopt;
      }
      value = value * radix + static_cast<unsigned>(d);
    }
    if (digits == 0 || (!allow_zero_prefix && digits > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  // Four decimal numbers 0-255 joined by dots; no number of two or more digits begins with 0.
  std::optional<std::array<std::uint8_t, 4>> ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !take('.')) return restore(start);
      auto n = number(10, 3, 255, false);
      if (!n) return restore(start);
      out[i] = static_cast<std::uint8_t>(*n);
    }
    return out;
  }

  // RFC 4291 text: groups of 1-4 hex digits, "::" once for a run of zero groups, and a dotted
  // IPv4 address as the last 32 bits.
  std::optional<std::array<std::uint16_t, 8>> ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    const auto [head_size, head_ipv4] = groups(head.data(), 8);
    if (head_size == 8) return head;
    if (head_ipv4) return restore(start);  // an embedded IPv4 address must come last
    if (!take(':') || !take(':')) return restore(start);
    std::array<std::uint16_t, 8> tail{};
    const std::size_t limit = 8 - (head_size + 1);  // "::" stands for at least one group
    const auto [tail_size, tail_ipv4] = groups(tail.data(), limit);
    (void)tail_ipv4;
    std::array<std::uint16_t, 8> out{};
    for (std::size_t i = 0; i < head_size; ++i) out[i] = head[i];
    for (std::size_t i = 0; i < tail_size; ++i) out[8 - tail_size + i] = tail[i];
    return out;
  }

 private:
  static int digit(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16) {
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
  }

  std::nullopt_t restore(std::size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  // Up to `limit` groups separated by ':'; an IPv4 address may take the last two places. Returns
  // the number of groups read and whether the last of them came from an IPv4 address.
  std::pair<std::size_t, bool> groups(std::uint16_t* out, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t before = pos_;
      if (i + 1 < limit) {
        if (i == 0 || take(':')) {
          if (auto v4 = ipv4()) {
            out[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            out[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return {i + 2, true};
          }
        }
        pos_ = before;
      }
      if (i > 0 && !take(':')) {
        pos_ = before;
        return {i, false};
      }
      auto group = number(16, 4, 0xFFFF, true);
      if (!group) {
        pos_ = before;
        return {i, false};
      }
      out[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<asio::ip::udp::endpoint> parse_v4(std::string_view text) {
  AddressReader r(text);
  auto ip = r.ipv4();
  if (!ip || !r.take(':')) return std::nullopt;
  auto port = r.number(10, 0, 0xFFFF, true);
  if (!port || !r.at_end()) return std::nullopt;
  return asio::ip::udp::endpoint(asio::ip::address_v4(*ip), static_cast<std::uint16_t>(*port));
}

std::optional<asio::ip::udp::endpoint> parse_v6(std::string_view text) {
  AddressReader r(text);
  if (!r.take('[')) return std::nullopt;
  auto groups = r.ipv6();
  if (!groups) return std::nullopt;
  std::uint32_t scope = 0;
  if (r.take('%')) {
    auto zone = r.number(10, 0, std::numeric_limits<std::uint32_t>::max(), true);
    if (!zone) return std::nullopt;
    scope = static_cast<std::uint32_t>(*zone);
  }
  if (!r.take(']') || !r.take(':')) return std::nullopt;
  auto port = r.number(10, 0, 0xFFFF, true);
  if (!port || !r.at_end()) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>((*groups)[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>((*groups)[i] & 0xFF);
  }
  return asio::ip::udp::endpoint(asio::ip::address_v6(bytes, scope),
                                 static_cast<std::uint16_t>(*port));
}

}  // namespace

std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text) {
  if (auto v4 = parse_v4(text)) return *v4;
  if (auto v6 = parse_v6(text)) return *v6;
  return std::unexpected(std::string(kAddressSyntax));
}

}  // namespace veltro::gateway
