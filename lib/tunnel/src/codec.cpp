#include "veltro/tunnel/codec.h"

#include <algorithm>

#include <fmt/format.h>

namespace veltro::tunnel {
namespace {

std::unexpected<std::string> unexpected_end() {
  return std::unexpected(std::string(kUnexpectedEnd));
}

// Number of bytes a sequence starting with `first` claims: 0 for a byte that starts none.
int utf8_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first < 0xC2) return 0;
  if (first < 0xE0) return 2;
  if (first < 0xF0) return 3;
  if (first < 0xF5) return 4;
  return 0;
}

bool is_continuation(std::uint8_t b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

// Walks the input one sequence at a time. N, the reported length of a bad sequence, is 1 to 3: its
// first byte and the bytes after it that still fitted, not the byte that breaks it (which may start
// the next sequence). A first byte that can start no sequence counts 1.
std::optional<std::string> utf8_error_description(ByteView v) {
  const std::size_t len = v.size();
  std::size_t i = 0;
  while (i < len) {
    const std::size_t start = i;
    const std::uint8_t first = v[i];
    const int width = utf8_width(first);
    auto invalid = [&](int n) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start);
    };
    auto incomplete = [&] {
      return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    };
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return invalid(1);
    // Second byte: its allowed range depends on the first byte (this excludes overlongs,
    // surrogates and values above U+10FFFF).
    if (i + 1 >= len) return incomplete();
    const std::uint8_t second = v[i + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = is_continuation(second);
    } else if (width == 3) {
      if (first == 0xE0) {
        second_ok = second >= 0xA0 && second <= 0xBF;
      } else if (first == 0xED) {
        second_ok = second >= 0x80 && second <= 0x9F;
      } else {
        second_ok = is_continuation(second);
      }
    } else {
      if (first == 0xF0) {
        second_ok = second >= 0x90 && second <= 0xBF;
      } else if (first == 0xF4) {
        second_ok = second >= 0x80 && second <= 0x8F;
      } else {
        second_ok = is_continuation(second);
      }
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + k >= len) return incomplete();
      if (!is_continuation(v[i + k])) return invalid(k);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::size_t encoded_text_list_size(std::span<const std::string> list) {
  std::size_t size = kCountSize;
  for (const auto& s : list) size += encoded_string_size(s.size());
  return size;
}

void Writer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u64(std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::bytes(ByteView bytes) {
  u64(bytes.size());
  fixed(bytes);
}

void Writer::text(std::string_view text) {
  bytes(as_bytes(text));
}

void Writer::text_list(std::span<const std::string> list) {
  u64(list.size());
  for (const auto& s : list) text(s);
}

ByteView Reader::take(std::size_t n) {
  ByteView out = input_.subspan(pos_, n);
  pos_ += n;
  return out;
}

DecodeResult<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return unexpected_end();
  return take(1)[0];
}

DecodeResult<std::uint16_t> Reader::u16() {
  if (remaining() < 2) return unexpected_end();
  const ByteView b = take(2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

DecodeResult<std::uint64_t> Reader::u64() {
  if (remaining() < 8) return unexpected_end();
  const ByteView b = take(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

DecodeResult<std::array<std::uint8_t, 32>> Reader::array32() {
  if (remaining() < 32) return unexpected_end();
  std::array<std::uint8_t, 32> out;
  const ByteView b = take(32);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

DecodeResult<Bytes> Reader::bytes() {
  auto count = u64();
  if (!count) return std::unexpected(std::move(count.error()));
  // The count is compared with what is left, never added to the position: a count near 2^64
  // cannot wrap. What is copied is bounded by the input itself.
  if (*count > remaining()) {
    pos_ = input_.size();
    return unexpected_end();
  }
  const ByteView b = take(static_cast<std::size_t>(*count));
  return Bytes(b.begin(), b.end());
}

DecodeResult<std::string> Reader::text() {
  auto count = u64();
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > remaining()) return std::unexpected(std::string(kTextPastEnd));
  const ByteView b = take(static_cast<std::size_t>(*count));
  if (auto problem = utf8_error_description(b)) {
    return std::unexpected(fmt::format("{}: {}", kInvalidUtf8, *problem));
  }
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

DecodeResult<std::vector<std::string>> Reader::text_list() {
  auto count = u64();
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxTextListReservation)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto s = text();
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace veltro::tunnel
