// The compact binary encoding of the gateway protocol: little-endian fixed-width integers, fixed
// arrays as they are, byte and text strings behind a u64 count, records as their fields back to
// back. The decoder's error texts are part of what the user sees, so they are fixed here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/bytes.h"

namespace veltro::tunnel {

// Decoders report a plain message text; callers wrap it into a ProtocolError.
template <typename T>
using DecodeResult = std::expected<T, std::string>;

// Stores a successful read in `field`; otherwise hands back the codec's message. The decoders
// unwrap every field with it, so a decoder reads as its list of fields.
template <typename T>
std::optional<std::string> read_to(DecodeResult<T>&& read, T& field) {
  if (!read) return std::move(read.error());
  field = std::move(*read);
  return std::nullopt;
}

// Input ends inside a field (or a byte-string count runs past the end).
inline constexpr std::string_view kUnexpectedEnd = "io error: unexpected end of file";
// A text string's count runs past the end of the input.
inline constexpr std::string_view kTextPastEnd = "io error: ";
inline constexpr std::string_view kInvalidUtf8 = "string is not valid utf8";

// Upper bound on the entries a list decoder reserves before it has read the strings a count
// announces. Byte strings reserve nothing ahead: their count is checked against the input first.
inline constexpr std::size_t kMaxTextListReservation = 43'690;

inline constexpr std::size_t kCountSize = 8;

// Describes the first UTF-8 error in `bytes`, or nothing when the bytes are well-formed UTF-8
// (strict: no overlongs, no surrogates, nothing above U+10FFFF). The text is "invalid utf-8
// sequence of N bytes from index I" for a sequence that a byte breaks, or "incomplete utf-8 byte
// sequence from index I" for one that the input's end cuts short; I is where the sequence starts.
std::optional<std::string> utf8_error_description(ByteView bytes);

// Size of an encoded byte or text string of n bytes.
inline constexpr std::size_t encoded_string_size(std::size_t n) {
  return kCountSize + n;
}
std::size_t encoded_text_list_size(std::span<const std::string> list);

// Writes into one buffer whose size the caller has computed up front.
class Writer {
 public:
  explicit Writer(std::size_t exact_size) { out_.reserve(exact_size); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u64(std::uint64_t v);
  void fixed(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void bytes(ByteView bytes);
  void text(std::string_view text);
  void text_list(std::span<const std::string> list);

  Bytes finish() && { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads fields in order; every read checks first that enough input remains.
class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  DecodeResult<std::uint8_t> u8();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint64_t> u64();
  DecodeResult<std::array<std::uint8_t, 32>> array32();
  DecodeResult<Bytes> bytes();
  DecodeResult<std::string> text();
  DecodeResult<std::vector<std::string>> text_list();

  std::size_t remaining() const { return input_.size() - pos_; }

 private:
  ByteView take(std::size_t n);  // caller has checked n <= remaining()

  ByteView input_;
  std::size_t pos_ = 0;
};

}  // namespace veltro::tunnel
