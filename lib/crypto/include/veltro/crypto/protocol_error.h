// The one error type of the gateway protocol. Its display text is what reaches the user.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

namespace veltro {

// Holds a kind and one payload: a text for most kinds, the got and expected versions for Version,
// and the counter for Replay. The unused payload fields stay at their defaults.
class ProtocolError {
 public:
  // The order is the discriminant.
  enum class Kind : std::uint8_t {
    Crypto,
    Handshake,
    Authentication,
    Downgrade,
    Version,
    Replay,
    Tunnel,
    Serialization,
    Io,
  };

  static ProtocolError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static ProtocolError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static ProtocolError authentication(std::string text) {
    return {Kind::Authentication, std::move(text)};
  }
  static ProtocolError downgrade(std::string text) { return {Kind::Downgrade, std::move(text)}; }
  // Version and Replay carry numbers instead of text, so text() stays empty for them.
  static ProtocolError version(std::uint16_t got, std::uint16_t expected) {
    ProtocolError e{Kind::Version, {}};
    e.got_ = got;
    e.expected_ = expected;
    return e;
  }
  static ProtocolError replay(std::uint64_t counter) {
    ProtocolError e{Kind::Replay, {}};
    e.counter_ = counter;
    return e;
  }
  static ProtocolError tunnel(std::string text) { return {Kind::Tunnel, std::move(text)}; }
  static ProtocolError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static ProtocolError io(std::string text) { return {Kind::Io, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text payload (empty for Version and Replay).
  const std::string& text() const { return text_; }
  std::uint16_t got() const { return got_; }
  std::uint16_t expected() const { return expected_; }
  std::uint64_t counter() const { return counter_; }

  // The display text, "handshake failed: ..." and so on.
  std::string message() const;
  // Diagnostics only: Handshake("..."), Version { got: 2, expected: 1 }, Replay(7).
  std::string debug() const;

  // Defaulted equality compares the kind, the text and all three numeric fields, so two errors of
  // one kind with different texts differ.
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  // Private, so errors are built only through the named factories, each of which fixes the kind.
  ProtocolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  // Zero unless set by version() or replay(); the defaults keep equality well defined for every
  // other kind.
  std::uint16_t got_ = 0;
  std::uint16_t expected_ = 0;
  std::uint64_t counter_ = 0;
};

inline std::string protocol_error_message(const ProtocolError& e) {
  return e.message();
}

// The result type of the protocol layer: a value, or one ProtocolError.
template <typename T>
using ProtoResult = std::expected<T, ProtocolError>;

}  // namespace veltro

// Formats an error through its display text, so "{}" gives message() and not debug().
template <>
struct fmt::formatter<veltro::ProtocolError> : fmt::formatter<std::string> {
  auto format(const veltro::ProtocolError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
