/*
 * Tests the byte codec: the Writer's exact layout, Reader round trips over every field kind,
 * counts that run past the input, and the texts utf8_error_description gives for invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "veltro/tunnel/codec.h"

namespace veltro::tunnel {
namespace {

// Each int is cut to its low byte, so tables can mix characters and numbers.
Bytes raw(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Writer, LittleEndianIntegersAndCountedStrings) {
  Writer w(2 + 8 + encoded_string_size(3) + encoded_string_size(2));
  w.u16(0x0102);
  w.u64(0x0102030405060708);
  w.bytes(raw({1, 3, 5}));
  w.text("hi");
  const Bytes out = std::move(w).finish();
  // Integers are little-endian, and bytes and text lead with an 8-byte little-endian count: {1, 3,
  // 5} becomes 3,0,0,0,0,0,0,0,1,3,5. The Writer's size is therefore exactly 2 + 8 + 11 + 10 = 31
  // bytes.
  EXPECT_EQ(out, raw({0x02, 0x01, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0, 0,   0,  0,
                      0,    0,    1, 3, 5, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}));
}

TEST(Reader, ReadsBackWhatWriterWrote) {
  const std::vector<std::string> list{"a", "", "xyz"};
  Writer w(1 + 2 + 8 + 32 + encoded_string_size(2) + encoded_text_list_size(list));
  w.u8(9);
  w.u16(65535);
  w.u64(~std::uint64_t{0});
  std::array<std::uint8_t, 32> arr{};
  arr[31] = 7;
  w.fixed(arr);
  w.bytes(raw({0xAA, 0xBB}));
  w.text_list(list);
  const Bytes out = std::move(w).finish();

  Reader r(out);
  EXPECT_EQ(r.u8().value(), 9);
  EXPECT_EQ(r.u16().value(), 65535);
  EXPECT_EQ(r.u64().value(), ~std::uint64_t{0});
  EXPECT_EQ(r.array32().value(), arr);
  EXPECT_EQ(r.bytes().value(), raw({0xAA, 0xBB}));
  EXPECT_EQ(r.text_list().value(), list);
  EXPECT_EQ(r.remaining(), 0u);
  // Once everything is read, a further read fails with kUnexpectedEnd.
  EXPECT_EQ(r.u8().error(), kUnexpectedEnd);
}

TEST(Reader, CountsPastTheEndFailWithoutWrapping) {
  // A count of 2^64 - 1 must not wrap a position check.
  const Bytes huge = raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
  // Eight 0xFF bytes announce 2^64 - 1 with only two bytes behind them, and bytes and text report
  // this with different errors.
  EXPECT_EQ(Reader(huge).bytes().error(), kUnexpectedEnd);
  EXPECT_EQ(Reader(huge).text().error(), kTextPastEnd);
  // Inside the count itself.
  EXPECT_EQ(Reader(raw({1, 0, 0})).bytes().error(), kUnexpectedEnd);
  EXPECT_EQ(Reader(raw({1, 0, 0})).text().error(), kUnexpectedEnd);
  // A list announcing 2^40 strings with none behind it ends at the first missing count.
  EXPECT_EQ(Reader(raw({0, 0, 0, 0, 0, 1, 0, 0})).text_list().error(), kUnexpectedEnd);
}

TEST(Utf8, DescribesTheFirstErrorLikeRust) {
  struct Case {
    Bytes input;
    std::optional<std::string> description;
  };
  // Overlong forms, surrogates, values above U+10FFFF and 0xF5 all fail at their first byte with a
  // length of 1. A valid prefix cut short by a wrong byte reports the prefix's length, and a
  // sequence cut off by the end of input reports only where it starts.
  const Case cases[] = {
      {raw({'a', 'b'}), std::nullopt},
      {raw({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), std::nullopt},
      {raw({0xF4, 0x8F, 0xBF, 0xBF}), std::nullopt},  // U+10FFFF
      {raw({'a', 0x80}), "invalid utf-8 sequence of 1 bytes from index 1"},
      {raw({0xC0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {raw({0xE0, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
      {raw({0xED, 0xA0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {raw({0xF4, 0x90, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
      {raw({0xF5}), "invalid utf-8 sequence of 1 bytes from index 0"},
      {raw({'x', 0xE2, 0x82, 'y'}), "invalid utf-8 sequence of 2 bytes from index 1"},
      {raw({0xF0, 0x9F, 0x98, 'y'}), "invalid utf-8 sequence of 3 bytes from index 0"},
      {raw({'x', 'y', 0xE2, 0x82}), "incomplete utf-8 byte sequence from index 2"},
      {raw({0xF0}), "incomplete utf-8 byte sequence from index 0"},
      {raw({0xC3}), "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_description(c.input), c.description) << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace veltro::tunnel
