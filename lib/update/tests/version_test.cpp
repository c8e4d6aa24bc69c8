/*
 * Checks the version text parser, its display form, the ordering of versions and the JSON reader.
 * Each is driven by tables of inputs and the exact result or error message each must give.
 * parse_version and format_version are tested for round trips, and compare_versions against a
 * chain that must be strictly ascending. read_version runs through json::read_document, whose
 * errors are shown without the version or decode prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltro/json/cursor.h"
#include "veltro/update/version.h"

namespace veltro {
namespace {

Version v(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::vector<std::string> pre = {}) {
  return Version{a, b, c, std::move(pre)};
}

TEST(ParseVersion, AcceptedTexts) {
  struct Case {
    const char* text;
    Version want;
  };
  // Outer whitespace is trimmed, Unicode spaces included. Each number may carry one leading + and
  // leading zeros, up to the largest u64. Everything after the first - is pre-release text split
  // only at dots, so hyphens, +, spaces and any bytes stay inside the identifiers.
  const Case cases[] = {
      {"0.1.0", v(0, 1, 0)},
      {" 1.2.3\n", v(1, 2, 3)},
      {"\xC2\xA0"
       "1.2.3\xE3\x80\x80",
       v(1, 2, 3)},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"+1.+2.+3", v(1, 2, 3)},
      {"01.002.3", v(1, 2, 3)},
      {"18446744073709551615.0.0", v(18446744073709551615u, 0, 0)},
      {"1.2.3-rc.1", v(1, 2, 3, {"rc", "1"})},
      {"1.2.3-alpha-2", v(1, 2, 3, {"alpha-2"})},
      {"1.2.3-rc.1+build", v(1, 2, 3, {"rc", "1+build"})},
      {"1.2.3-r c.\xC3\xA9", v(1, 2, 3, {"r c", "\xC3\xA9"})},
  };
  for (const auto& c : cases) {
    const auto got = parse_version(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << update_error_message(got.error());
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseVersion, RefusedTextsNameTheFirstFailingStep) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The pre-release is split off at the first - before the numbers are read, so 1-2.3.4 has no
  // minor. The numbers are checked before the pre-release, so 1.x.3- fails on its minor. A +
  // outside a pre-release spoils the patch. Messages quote the trimmed text.
  const Case cases[] = {
      {"1.2", "version: missing patch in 1.2"},
      {"1", "version: missing minor in 1"},
      {"", "version: bad major in "},
      {"   ", "version: bad major in "},
      {"1..3", "version: bad minor in 1..3"},
      {"v1.2.3", "version: bad major in v1.2.3"},
      {"-1.2.3", "version: bad major in -1.2.3"},
      {"+.1.2", "version: bad major in +.1.2"},
      {"++1.2.3", "version: bad major in ++1.2.3"},
      {"1. 2.3", "version: bad minor in 1. 2.3"},
      {"1.2.3.4", "version: too many components in 1.2.3.4"},
      {"1.2.3.", "version: too many components in 1.2.3."},
      {"18446744073709551616.0.0", "version: bad major in 18446744073709551616.0.0"},
      {"1.2.3-", "version: empty pre-release in 1.2.3-"},
      {"1.2.3-rc..1", "version: empty pre-release identifier in 1.2.3-rc..1"},
      {"1.2.3-rc.", "version: empty pre-release identifier in 1.2.3-rc."},
      {"1-2.3.4", "version: missing minor in 1-2.3.4"},
      {"1.x.3-", "version: bad minor in 1.x.3-"},
      {"1.2.3+build", "version: bad patch in 1.2.3+build"},
      {" 1.2 ", "version: missing patch in 1.2"},
  };
  for (const auto& c : cases) {
    const auto got = parse_version(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind, UpdateError::Kind::Version);
    EXPECT_EQ(update_error_message(got.error()), c.message);
  }
}

TEST(FormatVersion, DisplayAndRoundTrip) {
  EXPECT_EQ(format_version(v(1, 2, 3)), "1.2.3");
  EXPECT_EQ(format_version(v(1, 2, 3, {"rc", "1"})), "1.2.3-rc.1");
  EXPECT_EQ(format_version(v(10, 0, 0)), "10.0.0");
  // A lone empty identifier formats as a trailing -, text that parse_version refuses, so the round
  // trip below uses only texts that parse.
  EXPECT_EQ(format_version(v(1, 2, 3, {""})), "1.2.3-");
  for (const char* text : {"0.1.0", "01.002.3-rc.01", "1.2.3-alpha-2.x+y"}) {
    const auto parsed = parse_version(text);
    ASSERT_TRUE(parsed.has_value());
    // Reparsing the display text gives the same version: leading zeros in the numbers are dropped,
    // while pre-release text such as 01 is kept as written.
    EXPECT_EQ(parse_version(format_version(*parsed)).value(), *parsed) << text;
  }
}

TEST(CompareVersions, PrecedenceChain) {
  const char* const chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                               "1.0.1",        "1.9.0",         "1.10.0",           "1.99.99",
                               "2.0.0-alpha"};
  // Every ordered pair must compare as its indexes do, which checks ascending order, self-equality
  // and both directions at once; beta.2 before beta.11 and 1.9.0 before 1.10.0 show numeric
  // comparison.
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      const auto a = parse_version(chain[i]).value();
      const auto b = parse_version(chain[j]).value();
      EXPECT_EQ(compare_versions(a, b), i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(CompareVersions, IdentifierRules) {
  struct Case {
    Version a;
    Version b;
    std::strong_ordering want;
  };
  // Numeric identifiers compare by value, so 01 and +1 equal 1. The empty identifier ranks above a
  // number but below a, as text does. Text compares bytewise, so RC ranks below rc and a byte
  // above 0x7F ranks above z. A longer list with an equal prefix ranks higher.
  const Case cases[] = {
      {v(1, 0, 0, {"rc", "01"}), v(1, 0, 0, {"rc", "1"}), std::strong_ordering::equal},
      {v(1, 0, 0, {"+1"}), v(1, 0, 0, {"1"}), std::strong_ordering::equal},
      {v(1, 0, 0, {"18446744073709551616"}), v(1, 0, 0, {"99"}), std::strong_ordering::greater},
      {v(1, 0, 0, {"RC"}), v(1, 0, 0, {"rc"}), std::strong_ordering::less},
      {v(1, 0, 0, {""}), v(1, 0, 0, {"5"}), std::strong_ordering::greater},
      {v(1, 0, 0, {""}), v(1, 0, 0, {"a"}), std::strong_ordering::less},
      {v(1, 0, 0, {"\xC3\xA9"}), v(1, 0, 0, {"z"}), std::strong_ordering::greater},
      {v(1, 0, 0, {"a", "b"}), v(1, 0, 0, {"a"}), std::strong_ordering::greater},
      {v(18446744073709551615u, 0, 0), v(0, 18446744073709551615u, 0),
       std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want)
        << format_version(c.a) << " vs " << format_version(c.b);
  }
}

TEST(ReadVersion, JsonForms) {
  struct Case {
    const char* text;
    const char* error;  // empty: `want`
    Version want = {};
  };
  // Accepts the object form, with members in any order and unknown ones such as build ignored, and
  // the array form with three or four elements. pre entries are taken verbatim, so dots, spaces
  // and empty strings survive even though parse_version would split or refuse them.
  const Case cases[] = {
      {R"({"major": 1, "minor": 2, "patch": 3})", "", v(1, 2, 3)},
      {R"({"pre":["rc",""],"patch":3,"minor":2,"major":1,"build":{"x":[]}})", "",
       v(1, 2, 3, {"rc", ""})},
      {R"([1, 2, 3, ["rc"]])", "", v(1, 2, 3, {"rc"})},
      {R"([1, 2, 3])", "", v(1, 2, 3)},
      {R"({"major":1,"minor":2,"patch":3,"pre":["a.b"," x "]})", "", v(1, 2, 3, {"a.b", " x "})},
      {R"({"major": 1, "minor": 2})", "missing field `patch` at line 1 column 24"},
      {R"({"patch": 1})", "missing field `major` at line 1 column 12"},
      {R"({"major":1,"major":1})", "duplicate field `major` at line 1 column 19"},
      {R"([1, 2])", "invalid length 2, expected struct Version with 4 elements at line 1 column 6"},
      {R"([1,2,3,[],4])", "trailing characters at line 1 column 11"},
      {R"("1.2.3")", "invalid type: string \"1.2.3\", expected struct Version at line 1 column 7"},
      {R"(1)", "invalid type: integer `1`, expected struct Version at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Version at line 1 column 4"},
      {R"({"major":1,"minor":2,"patch":3,"pre":null})",
       "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"major":1,"minor":2,"patch":3,"pre":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"major":-1,"minor":2,"patch":3})",
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto got = json::read_document(c.text, read_version);
    // An empty expected error marks a case that must succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().display(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace veltro
