// The page's files as the build embeds them: each file brotli-compressed (RFC 7932) under its key
// ("/index.html", "/assets/index-….js"), found through a perfect hash, so that a lookup costs one
// hash and one comparison. tools/embed_page.cpp writes the table; page_assets.h serves it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace veltro::desktop {

struct EmbeddedFile {
  std::string_view key;
  // One brotli stream; the table keeps neither the plain size nor a content type.
  std::span<const std::uint8_t> stored;
};

struct EmbeddedPage {
  // The seed the generator found for which every key lands in a slot of its own.
  std::uint64_t seed = 0;
  // Per slot: the index into `files`, or -1 for an empty slot.
  std::span<const std::int16_t> slots;
  // In the generator's order (sorted by key).
  std::span<const EmbeddedFile> files;
};

// FNV-1a (64 bit) over the key, with the seed folded into the offset basis. Shared by the
// generator and the lookup, so both place a key in the same slot.
constexpr std::uint64_t page_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The page built into this program (generated at build time from apps/console/dist).
const EmbeddedPage& embedded_page();

// The window's icon as a PNG file (icons/128x128.png), embedded by the same generator.
std::span<const std::uint8_t> embedded_window_icon();

}  // namespace veltro::desktop
