/*
 * Covers the in-memory Value layer: formatting doubles, parsing a whole text into a Value tree,
 * and sorting and de-duplicating object keys. It also covers describing values for fault texts and
 * converting a Value into records, scalars, lists, optionals and variants. Conversion faults come
 * back through Result and are read with message(). Their texts are expected to match what the
 * streaming reader produces for the same input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "veltro/json/json.h"

namespace veltro::json {
namespace {

// Digits are the shortest that read back to the same double, as 0.1 + 0.2 shows, and whole values
// keep ".0". Plain notation holds from 1e-5 up to values below 1e16, so 9.99e-6 and 1e16 switch to
// exponent form while 9999999999999998.0 does not.
TEST(FloatText, ShortestDigitsAndNotation) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {24.0, "24.0"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234500000000000.0, "1234500000000000.0"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-9223372036854775809.0, "-9.223372036854776e18"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {-123.456, "-123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

// Integers stay exact in two kinds, unsigned up to the u64 maximum and negative down to the i64
// minimum, while -0 and 1E2 become doubles, with the sign bit of -0 kept.
TEST(ParseValue, KeepsNumberKindsStringsAndMemberOrder) {
  const auto v = parse_value(
      R"( {"u":18446744073709551615,"n":-9223372036854775808,"d":-0,"e":1E2,"s":"a\u0000b",)"
      R"("a":[true,false,null],"o":{"k":1,"k":2}} )");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].second, Value::unsigned_integer(18446744073709551615u));
  EXPECT_EQ(o[1].second, Value::negative_integer(std::numeric_limits<std::int64_t>::min()));
  ASSERT_EQ(o[2].second.kind(), Value::Kind::kDouble);
  EXPECT_TRUE(std::signbit(o[2].second.as_double()));
  EXPECT_EQ(o[3].second, Value::floating(100.0));
  EXPECT_EQ(o[4].second.as_string(), std::string("a\0b", 3));
  EXPECT_EQ(o[5].second, Value::array({Value::boolean(true), Value::boolean(false), Value()}));
  // Repeated keys are all kept, in document order.
  ASSERT_EQ(o[6].second.as_object().size(), 2u);
  // find returns the first member with the key, so the repeated k yields 1, and it returns nullptr
  // when no member matches.
  EXPECT_EQ(v->find("o")->find("k")->as_unsigned(), 1u);
  EXPECT_EQ(v->find("missing"), nullptr);
}

// parse_value reports the same message texts the document reader uses for the same mistakes.
TEST(ParseValue, ValueFaultsUseTheSameTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma"},       {"{\"a\":1,}", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"}, {"nul", "EOF while parsing a value"},
      {"1e400", "number out of range"}, {"\"\\uDC00\"", "lone leading surrogate in hex escape"},
      {"[] []", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto v = parse_value(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

// Keys sort by raw bytes, so "B" precedes the lower-case keys. A repeated key keeps only its last
// value, replacing the earlier one whole (the first "a" object vanishes), and nested objects get
// the same treatment.
TEST(SortedUnique, SortsByKeyBytesAndKeepsTheLastValue) {
  auto v = parse_value(R"({"b":1,"a":{"z":1,"y":2},"b":2,"B":3,"a":{"x":0,"x":9}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(sorted_unique(std::move(*v))), R"({"B":3,"a":{"x":9},"b":2})");
}

TEST(Describe, EveryKind) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value::boolean(false)), "boolean `false`");
  EXPECT_EQ(describe(Value::unsigned_integer(5)), "integer `5`");
  EXPECT_EQ(describe(Value::negative_integer(-1)), "integer `-1`");
  EXPECT_EQ(describe(Value::floating(24.0)), "floating point `24.0`");
  EXPECT_EQ(describe(Value::string("a\"b\\c\nd\x01")), R"(string "a\"b\\c\nd\u{1}")");
  EXPECT_EQ(describe(Value::array({})), "sequence");
  EXPECT_EQ(describe(Value::object({})), "map");
}

// A record of parsed values, with the helper's rule for surplus array elements.
struct Scope {
  bool a = false;
  bool b = false;
};
constexpr Field kScopeFields[] = {{"a"}, {"b"}};
constexpr Record kScope{"struct Scope", "struct Scope with 2 elements", kScopeFields};

// record_from hands each field value to the callback with its index in kScopeFields; index 0
// stores into a and any other into b. A fault from bool_from stops the conversion and is returned.
Result<Scope> scope_from(const Value& v) {
  Scope s;
  auto fields = [&](const Value& field, std::size_t i) -> Result<void> {
    auto b = bool_from(field);
    if (!b) return std::unexpected(b.error());
    (i == 0 ? s.a : s.b) = *b;
    return {};
  };
  if (auto ok = record_from(v, kScope, fields); !ok) return std::unexpected(ok.error());
  return s;
}

// Members are taken in order and the first fault wins: a bad first "a" is a type fault, and a
// second "a" is a duplicate before "b" is looked at. Unknown keys are ignored. A short array uses
// the record's own length text, while a long one says "N elements in sequence". An element type
// fault, as in [1,false,3], takes precedence over the surplus.
TEST(RecordFrom, ObjectAndArrayRules) {
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"b":true,"x":[1],"a":false})", ""},
      {R"([false,true])", ""},
      {R"({"a":true})", "missing field `b`"},
      {R"({})", "missing field `a`"},
      {R"({"a":true,"a":true,"b":1})", "duplicate field `a`"},
      {R"({"a":1,"a":true})", "invalid type: integer `1`, expected a boolean"},
      {R"([true])", "invalid length 1, expected struct Scope with 2 elements"},
      {R"([])", "invalid length 0, expected struct Scope with 2 elements"},
      {R"([true,false,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"([1,false,3])", "invalid type: integer `1`, expected a boolean"},
      {R"("a")", "invalid type: string \"a\", expected struct Scope"},
      {R"(null)", "invalid type: null, expected struct Scope"},
  };
  for (const auto& c : cases) {
    const auto v = parse_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    const auto s = scope_from(*v);
    if (*c.message == '\0') {
      EXPECT_TRUE(s.has_value()) << c.text << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().message(), c.message) << c.text;
    }
  }
}

// The surplus text says "element" for one field and "elements" otherwise, and a fourth Record
// argument replaces it entirely.
TEST(RecordFrom, OneFieldAndNoFieldSurplusTexts) {
  constexpr Field kOne[] = {{"scope"}};
  const Record one{"struct X", "struct X with 1 element", kOne};
  const Record none{"struct Y", "struct Y with 0 elements", {}};
  auto ignore = [](const Value&, std::size_t) -> Result<void> { return {}; };
  EXPECT_EQ(record_from(*parse_value("[1,2]"), one, ignore).error().message(),
            "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(record_from(*parse_value("[1]"), none, ignore).error().message(),
            "invalid length 1, expected 0 elements in sequence");
  const Record custom{"struct Z", "struct Z with 1 element", kOne, "fewer elements in array"};
  EXPECT_EQ(record_from(*parse_value("[1,2]"), custom, ignore).error().message(),
            "invalid length 2, expected fewer elements in array");
}

// An integer beyond the target width, or any negative integer, is a value fault, while a whole
// double such as 24.0 is a type fault. optional_from maps null to empty and keeps an empty string
// as a present value.
TEST(ScalarsFrom, BoundsAndKinds) {
  EXPECT_EQ(u8_from(Value::unsigned_integer(255)).value(), 255);
  EXPECT_EQ(u8_from(Value::unsigned_integer(256)).error().message(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(u8_from(Value::negative_integer(-1)).error().message(),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(u16_from(Value::unsigned_integer(65536)).error().message(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(u16_from(Value::floating(24.0)).error().message(),
            "invalid type: floating point `24.0`, expected u16");
  EXPECT_EQ(u32_from(Value::unsigned_integer(4294967295)).value(), 4294967295u);
  EXPECT_EQ(u64_from(Value::string("5")).error().message(),
            "invalid type: string \"5\", expected u64");
  EXPECT_EQ(string_from(Value()).error().message(), "invalid type: null, expected a string");
  EXPECT_EQ(bool_from(Value::unsigned_integer(1)).error().message(),
            "invalid type: integer `1`, expected a boolean");
  const auto list = list_from(*parse_value(R"(["a","b"])"), string_from);
  EXPECT_EQ(list.value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_from(Value(), string_from).error().message(),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(list_from(*parse_value(R"(["a",1])"), string_from).error().message(),
            "invalid type: integer `1`, expected a string");
  EXPECT_FALSE(optional_from(Value(), string_from).value().has_value());
  EXPECT_EQ(optional_from(Value::string(""), string_from).value(), "");
}

// variant_from returns the index of the matched name, 2 for ULTRA. Names match case-sensitively in
// both forms, and the object form needs exactly one key whose value is null.
TEST(VariantFrom, StringOrSingleKeyObject) {
  constexpr std::string_view kProfiles[] = {"BASE", "STRONG", "ULTRA"};
  struct Case {
    const char* text;
    const char* message;  // empty: ULTRA
  };
  const Case cases[] = {
      {R"("ULTRA")", ""},
      {R"({"ULTRA":null})", ""},
      {R"("ultra")", "unknown variant `ultra`, expected one of `BASE`, `STRONG`, `ULTRA`"},
      {R"({"ultra":null})", "unknown variant `ultra`, expected one of `BASE`, `STRONG`, `ULTRA`"},
      {R"({"ULTRA":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"ULTRA":null,"BASE":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    const auto got = variant_from(*parse_value(c.text), kProfiles);
    if (*c.message == '\0') {
      EXPECT_EQ(got.value(), 2u) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.message) << c.text;
    }
  }
  // With exactly two names the fault reads "`a` or `b`" instead of "one of" a list.
  constexpr std::string_view kTwo[] = {"a", "b"};
  EXPECT_EQ(variant_from(Value::string("c"), kTwo).error().message(),
            "unknown variant `c`, expected `a` or `b`");
}

}  // namespace
}  // namespace veltro::json
