#include <gtest/gtest.h>

#include "veltro/base/bytes.h"
#include "veltro/base/result.h"
#include "veltro/base/secret.h"

namespace veltro {
namespace {

TEST(ErrorChain, OuterContextComesFirst) {
  Error e("file not found");
  e.context("reading manifest").context("checking for updates");
  EXPECT_EQ(e.chain(), "checking for updates: reading manifest: file not found");
  EXPECT_EQ(e.message(), "file not found");
  EXPECT_EQ(fmt::format("{}", e), e.chain());
}

TEST(ErrorChain, WithContextLeavesSuccessAlone) {
  Result<int> ok = 7;
  EXPECT_EQ(with_context(ok, "outer").value(), 7);
  Result<int> bad = fail("code {}", 5);
  EXPECT_EQ(with_context(bad, "outer").error().chain(), "outer: code 5");
}

TEST(Hex, RoundTripAndRefusals) {
  const Bytes bytes{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abff");
  EXPECT_EQ(hex_decode("0001ABff"), bytes);
  EXPECT_EQ(hex_decode(""), Bytes{});
  for (const char* bad : {"0", "0g", "zz", "00 ", " 00"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

TEST(Hex, CheckedDecoderTexts) {
  struct Case {
    std::string_view in;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"AbCd", nullptr},
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"zz00", "Invalid character 'z' at position 0"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},  // the byte 0xC3 as U+00C3
  };
  for (const auto& c : cases) {
    const auto r = hex_decode_checked(c.in);
    if (c.error == nullptr) {
      EXPECT_EQ(r, (Bytes{0xAB, 0xCD}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  1.2.3\t\n", "1.2.3"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // ZERO WIDTH SPACE is not White_Space
      {"\xE2\x80\xA8 a b \xC2\x85", "a b"},  // LINE SEPARATOR, NEXT LINE
      {"   ", ""},
      {"", ""},
      {"x\xFF ", "x\xFF"},  // a malformed byte stops the scan, not the program
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Utf, ValidationAndConversion) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_FALSE(utf8_to_utf16(bad).has_value());
  }
  const auto wide = utf8_to_utf16("a\xF0\x9F\x98\x80");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(*wide), "a\xF0\x9F\x98\x80");
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xD83D}).has_value());
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xDE00, u'a'}).has_value());
}

// One U+FFFD per maximal ill-formed subpart: a truncated sequence is one replacement, a byte that
// can never start or continue a sequence is one each.
TEST(Utf, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // truncated three-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two replacements
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},  // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Someone else's text in a log line: one line whatever it holds, no terminal controls, and no
// longer than asked.
TEST(Utf, PrintableExcerptEscapesControlsAndCuts) {
  const struct {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  } cases[] = {
      {"CALL 555-0100", 200, "CALL 555-0100"},
      {"a\nb\r\tc", 200, "a\\nb\\r\\tc"},
      {"back\\slash", 200, "back\\\\slash"},
      {"\x1b[31mred\x7f", 200, "\\u{1b}[31mred\\u{7f}"},
      {"\xC2\x85 next line, \xE2\x80\xA8 line separator", 200,
       "\\u{85} next line, \\u{2028} line separator"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", 200, "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"bad \xFF byte", 200, "bad \xEF\xBF\xBD byte"},
      {"abcdef", 3, "abc\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},  // characters, not bytes
      {"\n\n\n", 2, "\\n\\n\xE2\x80\xA6"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_excerpt(c.in, c.max), c.out) << c.in;
}

TEST(Secret, MoveWipesTheSource) {
  Key32 a;
  a[0] = 0x42;
  Key32 b = std::move(a);
  EXPECT_EQ(b[0], 0x42);
  EXPECT_EQ(a[0], 0);  // NOLINT(bugprone-use-after-move): the wipe is the point
  b.wipe();
  EXPECT_EQ(b, Key32{});
}

}  // namespace
}  // namespace veltro
