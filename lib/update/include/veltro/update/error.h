// The update model's error: which step failed and its text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace veltro {

struct UpdateError {
  enum class Kind : std::uint8_t { Version, BadSignature, Encode, Decode, Sign };

  Kind kind = Kind::Decode;
  std::string text;  // empty for BadSignature

  static UpdateError version(std::string text) { return {Kind::Version, std::move(text)}; }
  static UpdateError bad_signature() { return {Kind::BadSignature, {}}; }
  static UpdateError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
  static UpdateError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static UpdateError sign(std::string text) { return {Kind::Sign, std::move(text)}; }

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

template <typename T>
using UpdateResult = std::expected<T, UpdateError>;

// "version: {}", "manifest signature verification failed", "encode: {}", "decode: {}",
// "sign: {}".
std::string update_error_message(const UpdateError& error);

}  // namespace veltro
