/*
 * Checks the document reader against exact fault texts and line/column positions, with the Probe
 * record as the target. The ProbeDocument suite runs each Row twice, once per position policy, so
 * one table fixes both columns, and Row.last is set only where the last-read column differs.
 * Further tests cover the plain fault form, decoded values and defaults, and the nesting budget of
 * 127 open containers. A hand-written tagged-request reader, built from the cursor's lower-level
 * steps, is also checked under the last-read policy.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "probe.h"
#include "veltro/json/json.h"

namespace veltro::json {
namespace {

using testing::Color;
using testing::Probe;
using testing::read_probe;

// Sentinel stored in Row.last meaning the last-read column equals next, which is why last is an
// int while next is a size_t.
constexpr int kSame = -1;

// One document read under both position rules. `last` is the column under Policy::kLastRead when
// it differs from `next` (the column under Policy::kNextByte). An empty message means success.
struct Row {
  const char* group;
  std::string text;
  std::string message;
  std::size_t line = 1;
  std::size_t next = 0;
  int last = kSame;
};

// Lets gtest print a failing row by its group and document text.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.group << ": " << r.text;
}

// gtest parameter names may hold only letters, digits and underscores, so every other byte becomes
// an underscore, e.g. "key then end" becomes "key_then_end". Groups must therefore stay distinct
// within one instantiation after this mapping.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char c : std::string(info.param.group))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class ProbeDocument : public ::testing::TestWithParam<Row> {};

TEST_P(ProbeDocument, MessageAndPositionUnderBothPolicies) {
  const Row& row = GetParam();
  // Both policies read the same text, so each row checks that the policy changes only the reported
  // column, never the message or line.
  for (const Policy policy : {Policy::kNextByte, Policy::kLastRead}) {
    SCOPED_TRACE(policy == Policy::kNextByte ? "next byte" : "last read");
    const auto got = read_document(row.text, read_probe, policy);
    if (row.message.empty()) {
      // gtest evaluates the streamed display only when the check fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(got.has_value()) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Worked case "string document": for "\"x\" " the next-byte column is 4, the trailing blank,
    // while the last-read column is 3, the closing quote. At end of input the next-byte column is
    // the text length, as "true" gives 4 and "" gives 0.
    const std::size_t column = policy == Policy::kLastRead && row.last != kSame
                                   ? static_cast<std::size_t>(row.last)
                                   : row.next;
    EXPECT_EQ(got.error(), (ReaderError{row.message, row.line, column, {}}))
        << got.error().display();
  }
}

// Smallest accepted document, carrying only the fields without defaults. It is 32 bytes long, so
// rows that append to it fault at column 33, or at 34 when a blank comes first.
const std::string kOk = R"({"name":"a","count":1,"list":[]})";
// Names match case-sensitively, and the fault lists every accepted name in kColors order.
const char* const kProbeEnums = "unknown variant `Red`, expected one of `red`, `green`, `blue`";

// Whole-document edges: a byte-order mark is not skipped and faults at column 1, space, tab, CR
// and LF may surround the value, and a bare scalar fails the record's type check only after it has
// been read.
INSTANTIATE_TEST_SUITE_P(
    DocumentEdges, ProbeDocument,
    ::testing::Values(Row{"empty", "", "EOF while parsing a value", 1, 0},
                      Row{"blanks only", "   ", "EOF while parsing a value", 1, 3},
                      Row{"byte-order mark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
                      Row{"blanks around", " \t\r\n" + kOk + " \r\n", ""},
                      Row{"second value", kOk + " x", "trailing characters", 1, 34},
                      Row{"second document", kOk + "{}", "trailing characters", 1, 33},
                      Row{"stray brace", kOk + "}", "trailing characters", 1, 33},
                      Row{"mark after", kOk + "\xEF\xBB\xBF", "trailing characters", 1, 33},
                      Row{"open brace", "{", "EOF while parsing an object", 1, 1},
                      Row{"key then end", R"({"name")", "EOF while parsing an object", 1, 7},
                      Row{"no colon", R"({"name" 1})", "expected `:`", 1, 9},
                      Row{"colon then end", R"({"name":)", "EOF while parsing a value", 1, 8},
                      Row{"comma then end", R"({"name":"a",)", "EOF while parsing a value", 1, 12},
                      Row{"object trailing comma", R"({"name":"a",})", "trailing comma", 1, 13},
                      Row{"no comma", R"({"name":"a" "count":1})", "expected `,` or `}`", 1, 13},
                      Row{"number key", R"({1:2})", "key must be a string", 1, 2},
                      Row{"number key later", R"({"name":"a",1:2})", "key must be a string", 1, 13},
                      Row{"leading comma", R"({,})", "key must be a string", 1, 2},
                      Row{"open bracket", "[", "EOF while parsing a list", 1, 1},
                      Row{"array comma then end", R"(["a",1,)", "EOF while parsing a value", 1, 7},
                      Row{"array trailing comma", R"(["a",1,])", "trailing comma", 1, 8},
                      Row{"array no comma", R"(["a" 1])", "expected `,` or `]`", 1, 6},
                      Row{"cut literal", "tru", "EOF while parsing a value", 1, 3},
                      Row{"bad literal", "trux", "expected ident", 1, 4},
                      Row{"plus sign", "+1", "expected value", 1, 1},
                      Row{"boolean document", "true",
                          "invalid type: boolean `true`, expected struct Probe", 1, 4},
                      Row{"string document", "\"x\" ",
                          "invalid type: string \"x\", expected struct Probe", 1, 4, 3},
                      Row{"number document", "5 ",
                          "invalid type: integer `5`, expected struct Probe", 1, 2, 1}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    EscapesAndSurrogates, ProbeDocument,
    ::testing::Values(
        Row{"unknown escape", R"({"name":"a\qb"})", "invalid escape", 1, 12},
        Row{"bad hex digit", R"({"name":"\u12G4"})", "invalid escape", 1, 15},
        Row{"cut hex", R"({"name":"\u12)", "EOF while parsing a string", 1, 13},
        Row{"leading then text", R"({"name":"\uD800x"})", "unexpected end of hex escape", 1, 16},
        Row{"leading then other escape", R"({"name":"\uD800\n"})", "unexpected end of hex escape",
            1, 17},
        Row{"leading then plain", R"({"name":"\uD800\u0041"})",
            "lone leading surrogate in hex escape", 1, 21},
        Row{"trailing alone", R"({"name":"\uDC00"})", "lone leading surrogate in hex escape", 1,
            15},
        Row{"leading then end", R"({"name":"\uD800)", "EOF while parsing a string", 1, 15},
        Row{"leading, backslash, end", R"({"name":"\uD800\)", "EOF while parsing a string", 1, 16},
        Row{"raw tab", "{\"name\":\"a\tb\"}",
            "control character (\\u0000-\\u001F) found while parsing a string", 1, 11},
        Row{"open string", R"({"name":"abc)", "EOF while parsing a string", 1, 12},
        Row{"skipped lone surrogates", R"({"x":"\uDC00\uD800","name":"a","count":1,"list":[]})",
            ""},
        Row{"skipped unknown escape", R"({"x":"\q"})", "invalid escape", 1, 8},
        Row{"skipped short hex", R"({"x":"\u12"})", "invalid escape", 1, 12},
        Row{"skipped raw line feed", "{\"x\":\"a\n\"}",
            "control character (\\u0000-\\u001F) found while parsing a string", 1, 8}),
    row_name);

// Numbers keep their kind: -0 and any literal with a fraction or exponent are floating point even
// when whole. An integer too large for u64 or below the i64 minimum becomes a double, which turns
// an invalid-value fault into an invalid-type fault. 1e400 faults as out of range, but 1e-400
// underflows to 0.0 and reaches the field as a double.
INSTANTIATE_TEST_SUITE_P(
    IntegerBounds, ProbeDocument,
    ::testing::Values(
        Row{"u32 max", R"({"count":4294967295,"name":"a","list":[],"small":255})", ""},
        Row{"u32 over", R"({"count":4294967296})",
            "invalid value: integer `4294967296`, expected u32", 1, 20, 19},
        Row{"u32 negative", R"({"count":-1})", "invalid value: integer `-1`, expected u32", 1, 12,
            11},
        Row{"u32 whole float", R"({"count":1.0})",
            "invalid type: floating point `1.0`, expected u32", 1, 13, 12},
        Row{"u32 minus zero", R"({"count":-0})",
            "invalid type: floating point `-0.0`, expected u32", 1, 12, 11},
        Row{"leading zero", R"({"count":01})", "invalid number", 1, 11},
        Row{"u32 string", R"({"count":"1"})", "invalid type: string \"1\", expected u32", 1, 13,
            12},
        Row{"u32 null", R"({"count":null})", "invalid type: null, expected u32", 1, 14, 13},
        Row{"u32 array", R"({"count":[1]})", "invalid type: sequence, expected u32", 1, 10, 9},
        Row{"u32 object", R"({"count":{}})", "invalid type: map, expected u32", 1, 10, 9},
        Row{"beyond double", R"({"count":1e400})", "number out of range", 1, 14},
        Row{"minus alone", R"({"count":-})", "invalid number", 1, 11},
        Row{"point alone", R"({"count":1.})", "invalid number", 1, 12},
        Row{"exponent alone", R"({"count":1e})", "invalid number", 1, 12},
        Row{"exponent sign alone", R"({"count":1e+})", "invalid number", 1, 13},
        Row{"plus", R"({"count":+1})", "expected value", 1, 10},
        Row{"u8 over", R"({"small":256})", "invalid value: integer `256`, expected u8", 1, 13, 12},
        Row{"u64 max", R"({"name":"a","count":1,"list":[18446744073709551615,0]})", ""},
        Row{"u64 over", R"({"list":[18446744073709551616]})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64", 1, 30, 29},
        Row{"i64 min", R"({"list":[-9223372036854775808]})",
            "invalid value: integer `-9223372036854775808`, expected u64", 1, 30, 29},
        Row{"below i64", R"({"list":[-9223372036854775809]})",
            "invalid type: floating point `-9.223372036854776e18`, expected u64", 1, 30, 29},
        Row{"underflow", R"({"list":[1e-400]})", "invalid type: floating point `0.0`, expected u64",
            1, 16, 15},
        Row{"negative underflow", R"({"list":[-1e-400]})",
            "invalid type: floating point `-0.0`, expected u64", 1, 17, 16},
        Row{"exponent", R"({"list":[1e16]})", "invalid type: floating point `1e16`, expected u64",
            1, 14, 13},
        Row{"fraction", R"({"list":[0.5,1]})", "invalid type: floating point `0.5`, expected u64",
            1, 13, 12},
        Row{"list null", R"({"list":null})", "invalid type: null, expected a sequence", 1, 13, 12}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, ProbeDocument,
    ::testing::Values(
        Row{"integer", R"({"name":5})", "invalid type: integer `5`, expected a string", 1, 10, 9},
        Row{"float", R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string", 1,
            12, 11},
        Row{"null", R"({"name":null})", "invalid type: null, expected a string", 1, 13, 12},
        Row{"map", R"({"name":{"a":1}})", "invalid type: map, expected a string", 1, 9, 8},
        Row{"boolean", R"({"name":true})", "invalid type: boolean `true`, expected a string", 1, 13,
            12},
        Row{"escaped string", R"({"count":"a\"b\\c"})",
            R"(invalid type: string "a\"b\\c", expected u32)", 1, 19, 18}),
    row_name);

// The first fault in document order wins, a value fault comes before any missing-field check, keys
// match exactly after unescaping, and repeated unknown keys are allowed. With a blank before the
// colon, a duplicate key faults at column 20 under next-byte (the colon) and 18 under last-read
// (the key's closing quote). In the array form, a seventh element is reported as trailing
// characters at its own column, 24.
INSTANTIATE_TEST_SUITE_P(
    Records, ProbeDocument,
    ::testing::Values(
        Row{"empty object", "{}", "missing field `name`", 1, 2},
        Row{"empty object, blank after", "{} ", "missing field `name`", 1, 3, 2},
        Row{"first missing", R"({"count":1})", "missing field `name`", 1, 11},
        Row{"second missing", R"({"name":"a","list":[]})", "missing field `count`", 1, 22},
        Row{"duplicate", R"({"name":"a","name":"b"})", "duplicate field `name`", 1, 19, 18},
        Row{"duplicate, blank", R"({"name":"a","name" :"b"})", "duplicate field `name`", 1, 20, 18},
        Row{"duplicate optional", R"({"note":null,"note":"x"})", "duplicate field `note`", 1, 20,
            19},
        Row{"key case", R"({"Name":"a","count":1,"list":[]})", "missing field `name`", 1, 32},
        Row{"escaped key", R"({"na\u006de":"a","count":1,"list":[]})", ""},
        Row{"unknown keys repeat", R"({"x":1,"x":{"y":[1,2]},"name":"a","count":1,"list":[]})", ""},
        Row{"first error in order", R"({"name":5,"count":"x"})",
            "invalid type: integer `5`, expected a string", 1, 10, 9},
        Row{"value error before missing", R"({"count":"x"})",
            "invalid type: string \"x\", expected u32", 1, 13, 12},
        Row{"array too short", R"(["a",1])",
            "invalid length 4, expected struct Probe with 6 elements", 1, 7},
        Row{"array short past defaults", R"(["a",1,5])",
            "invalid length 4, expected struct Probe with 6 elements", 1, 9},
        Row{"empty array", "[]", "invalid length 0, expected struct Probe with 6 elements", 1, 2},
        Row{"array too long", R"(["a",1,2,null,[],"red","x"])", "trailing characters", 1, 24},
        Row{"array closing comma", R"(["a",1,2,null,[],"red",])", "trailing comma", 1, 24},
        Row{"array cut", R"(["a",1,2,null,[],"red")", "EOF while parsing a list", 1, 22},
        Row{"array cut after comma", R"(["a",1,2,null,[],"red",)", "EOF while parsing a value", 1,
            23},
        Row{"array no comma after last", R"(["a",1,2,null,[],"red" 5])", "trailing characters", 1,
            24},
        Row{"array with defaults", R"(["a",1,2,null,[1]])", ""},
        Row{"full array", R"(["a",1,2,null,[1],{"blue":null}])", ""}),
    row_name);

// An enumeration accepts a string, or an object with exactly one known key whose value is null;
// any other kind faults with "expected value" at the byte where the value starts. The last rows
// cover the optional note, where an empty string is a present value.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, ProbeDocument,
    ::testing::Values(
        Row{"wrong case", R"({"color":"Red"})", kProbeEnums, 1, 15, 14},
        Row{"object form", R"({"color":{"green":null},"name":"a","count":1,"list":[]})", ""},
        Row{"escaped name", R"({"color":"gr\u0065en","name":"a","count":1,"list":[]})", ""},
        Row{"object value not null", R"({"color":{"green":1}})",
            "invalid type: integer `1`, expected unit", 1, 20, 19},
        Row{"empty object", R"({"color":{}})", "expected value", 1, 11},
        Row{"null", R"({"color":null})", "expected value", 1, 10},
        Row{"number", R"({"color":2})", "expected value", 1, 10},
        Row{"array", R"({"color":[]})", "expected value", 1, 10},
        Row{"second key", R"({"color":{"green":null,"x":1}})", "expected value", 1, 23},
        Row{"no colon", R"({"color":{"green" null}})", "expected `:`", 1, 19},
        Row{"bad literal", R"({"color":{"green":nul}})", "expected ident", 1, 22},
        Row{"number key", R"({"color":{1:null}})", "key must be a string", 1, 11},
        Row{"unknown key", R"({"color":{"purple":null}})",
            "unknown variant `purple`, expected one of `red`, `green`, `blue`", 1, 19, 18},
        Row{"cut before key", R"({"color":{)", "EOF while parsing an object", 1, 10},
        Row{"cut before colon", R"({"color":{"green")", "EOF while parsing an object", 1, 17},
        Row{"cut before brace", R"({"color":{"green":null)", "EOF while parsing an object", 1, 22},
        Row{"optional cut literal", R"({"note":nul})", "expected ident", 1, 12},
        Row{"optional wrong type", R"({"note":5})", "invalid type: integer `5`, expected a string",
            1, 10, 9},
        Row{"optional empty", R"({"note":"","name":"a","count":1,"list":[]})", ""}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    Positions, ProbeDocument,
    ::testing::Values(
        Row{"CRLF lines", "{\r\n\"name\":\"a\",\r\n\"count\":x}", "expected value", 3, 9},
        Row{"multibyte text", "{\"name\":\"\xC3\xA9\xC3\xA9\",\"count\":true}",
            "invalid type: boolean `true`, expected u32", 1, 28, 27},
        Row{"after last line feed", "{\n\"name\":\"a\",\n\"count\":1,\n\"list\":[]}\nx",
            "trailing characters", 5, 1},
        Row{"end on a line feed", "{\"name\":\"a\"\n", "EOF while parsing an object", 1, 12}),
    row_name);

// A reader of someone else's document may show what was wrong and where, never what the
// document said there: the plain form of a fault leaves the document's own text out, and is the
// message itself where the message quotes nothing of it.
TEST(PlainForm, LeavesTheDocumentsTextOut) {
  // Text that must never appear in the plain form; its digits are searched for below.
  const std::string marker = "CALL 555-0100";
  struct Case {
    std::string what;
    std::string text;
    std::string plain;
  };
  // Columns follow the default policy, which reports like next-byte: in the first case the
  // string's closing quote is column 24, and the reported 25 is the brace after it.
  const Case cases[] = {
      {"a string where a number goes", R"({"count":")" + marker + R"("})",
       "invalid type: string, expected u32 at line 1 column 25"},
      {"a string document", "\"" + marker + "\"",
       "invalid type: string, expected struct Probe at line 1 column 15"},
      {"an unknown variant", R"({"color":")" + marker + R"("})",
       "unknown variant, expected one of `red`, `green`, `blue` at line 1 column 25"},
      {"an unknown variant in the map form", R"({"color":{")" + marker + R"(":null}})",
       "unknown variant, expected one of `red`, `green`, `blue` at line 1 column 26"},
      {"a fault that quotes nothing", R"({"count":true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 14"},
  };
  for (const Case& c : cases) {
    const auto got = read_document(c.text, read_probe);
    ASSERT_FALSE(got.has_value()) << c.what;
    // The plain form drops the quoted value together with its leading blank, so "string \"...\""
    // shrinks to "string", while the boolean case, which quotes none of the document's text, keeps
    // its full message.
    EXPECT_EQ(got.error().display_plain(), c.plain) << c.what;
    // The marker's digits may not appear anywhere in the plain text.
    EXPECT_EQ(got.error().display_plain().find("555"), std::string::npos) << c.what;
  }
}

// Keys arrive in an order unlike kProbeFields, color uses the object form, and the name carries
// one escape of each kind.
TEST(ProbeValues, EveryFieldArrivesResolved) {
  const auto p =
      read_document(R"({"list":[0,18446744073709551615],"color":{"blue":null},"note":"n",)"
                    R"("name":"\uD83D\uDE00\u00e9\n\"\\\/\b\f\r\t\u0000x","count":7,"small":0})",
                    read_probe);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->name, std::string("\xF0\x9F\x98\x80\xC3\xA9\n\"\\/\b\f\r\t\0x", 16));
  EXPECT_EQ(p->count, 7u);
  EXPECT_EQ(p->small, 0);
  EXPECT_EQ(p->note, "n");
  EXPECT_EQ(p->list, (std::vector<std::uint64_t>{0, 18446744073709551615u}));
  EXPECT_EQ(p->color, Color::blue);
}

TEST(ProbeValues, DefaultsWhenAbsentInBothForms) {
  // Array elements are positional, so the array form must still spell out small and note. Only
  // color, the last element, can be dropped, leaving small at 100 and color red in both forms.
  for (const char* text : {R"({"name":"","count":0,"list":[]})", R"(["",0,100,null,[]])"}) {
    const auto p = read_document(text, read_probe);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error().display();
    EXPECT_EQ(p->name, "");
    EXPECT_EQ(p->small, 100);
    EXPECT_FALSE(p->note.has_value());
    EXPECT_EQ(p->color, Color::red);
  }
}

TEST(ProbeValues, RawBytesPassUnchanged) {
  // Invalid UTF-8 and raw DEL are carried byte for byte.
  const auto p = read_document("{\"name\":\"\xFF\xC3\x7F\",\"count\":1,\"list\":[]}", read_probe);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "\xFF\xC3\x7F");
}

// depth opening brackets then depth closing ones, e.g. 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// parse_value allows 127 open containers. Opening the 128th faults, and under last-read the
// position is that bracket itself, column 128.
TEST(NestingBudget, ValuesCountEveryContainer) {
  EXPECT_TRUE(parse_value(nested_arrays(127)).has_value());
  const auto deep = parse_value(nested_arrays(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // The 128th bracket.
  EXPECT_EQ(deep.error().position(nested_arrays(128), Policy::kLastRead), (Position{1, 128}));

  // Inside an object the object takes the first unit.
  const auto member = [](std::size_t depth) { return "{\"x\":" + nested_arrays(depth) + "}"; };
  // 126 arrays plus the enclosing object make 127 containers, the largest count accepted.
  EXPECT_TRUE(parse_value(member(126)).has_value());
  const auto refused = parse_value(member(127));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

// Values under unknown keys are skipped without drawing on the budget: a million nested arrays and
// a hundred thousand nested objects are both accepted.
TEST(NestingBudget, SkippedValuesTakeNothingAndDoNotRecurse) {
  for (const std::size_t depth : {200u, 1'000'000u}) {
    const std::string text =
        "{\"x\":" + nested_arrays(depth) + R"(,"name":"a","count":1,"list":[]})";
    EXPECT_TRUE(read_document(text, read_probe).has_value()) << depth;
  }
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"k\":";
  objects += "0";
  objects += std::string(100'000, '}');
  EXPECT_TRUE(
      read_document(R"({"y":)" + objects + R"(,"name":"a","count":1,"list":[]})", read_probe)
          .has_value());
}

TEST(NestingBudget, RecordsAndListsTakeAUnitEach) {
  // A record of records: the 128th open container fails, whatever its kind.
  struct Nest {
    // Reads a chain of records, each holding an optional n that is itself a Nest, and returns how
    // many records were opened; the innermost {} leaves depth at 0 and returns 1.
    static FaultOr<int> read(Cursor& c) {
      static constexpr Field kFields[] = {{"n", false}};
      static constexpr Record kNest{"struct Nest", "struct Nest with 1 element", kFields};
      int depth = 0;
      auto ok =
          c.read_record(kNest, [&](Cursor& in, std::size_t) { return into(depth, read(in)); });
      if (!ok) return std::unexpected(ok.error());
      return depth + 1;
    }
  };
  // chain(n) writes n-1 five-byte prefixes {"n":, then {}, then n-1 closing braces, giving n
  // nested records.
  const auto chain = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 1; i < depth; ++i) s += "{\"n\":";
    s += "{}";
    return s + std::string(depth - 1, '}');
  };
  const auto ok = read_document(chain(127), Nest::read);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, 127);
  const auto refused = read_document(chain(128), Nest::read);
  ASSERT_FALSE(refused.has_value());
  // For 128 records the prefixes fill 127 × 5 = 635 bytes, so the refused 128th brace is column
  // 636 under the default policy.
  EXPECT_EQ(refused.error().display(), "recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace veltro::json

namespace veltro::json {
namespace {

// A reader for one-line requests tagged by "op", kept here to show that the cursor serves the
// last-read position rule: the tag is read first, every other member is kept as a Value.
constexpr std::string_view kOps[] = {"ping", "authorize"};

// Returns the tag's index in kOps. At end of input it faults at the text's end, and any non-string
// is rejected before being consumed. An unknown name faults after the string: column 12, its
// closing quote, for {"op":"Ping"}.
FaultOr<std::size_t> read_tag(Cursor& c) {
  const auto first = c.peek();
  if (first != '"') {
    if (!first) return std::unexpected(Fault::byte(std::string(msg::kEofValue), c.text().size()));
    return std::unexpected(c.invalid_type("variant identifier"));
  }
  auto tag = c.read_string();
  if (!tag) return std::unexpected(tag.error());
  for (std::size_t i = 0; i < std::size(kOps); ++i) {
    if (kOps[i] == *tag) return i;
  }
  return std::unexpected(c.after(msg::unknown_variant(*tag, kOps)));
}

// Accepts two forms. In the array form the first element must be the tag and the rest are read and
// dropped. In the object form op may appear once, at any position, among other members. Anything
// else faults as a type mismatch for the whole request.
FaultOr<std::size_t> read_request(Cursor& c) {
  const auto first = c.peek();
  if (first == '[') {
    auto array = c.begin_array();
    auto more = c.next_element(*array);
    if (!more) return std::unexpected(more.error());
    // An array with no elements has no tag, so it is a missing-field fault at the closing bracket,
    // column 2 for [].
    if (!*more) return std::unexpected(c.after(msg::missing_field("op")));
    auto tag = read_tag(c);
    if (!tag) return tag;
    while (true) {
      more = c.next_element(*array);
      if (!more) return std::unexpected(more.error());
      // The array ended after the tag and any extra elements, so the request is complete.
      if (!*more) return tag;
      if (auto kept = c.read_value(); !kept) return std::unexpected(kept.error());
    }
  }
  if (first != '{') {
    if (!first) return std::unexpected(Fault::byte(std::string(msg::kEofValue), c.text().size()));
    return std::unexpected(c.invalid_type("internally tagged enum HelperRequest"));
  }
  auto object = c.begin_object();
  if (!object) return std::unexpected(object.error());
  std::optional<std::size_t> tag;
  while (true) {
    auto key = c.next_key(*object);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const bool is_op = **key == "op";
    // The duplicate is caught before the colon, so the fault points at the second key: column 17,
    // its closing quote, in {"op":"ping","op":"ping"}.
    if (is_op && tag) return std::unexpected(c.duplicate_field("op"));
    if (auto colon = c.expect_colon(); !colon) return std::unexpected(colon.error());
    if (is_op) {
      auto t = read_tag(c);
      if (!t) return t;
      tag = *t;
    } else if (auto kept = c.read_value(); !kept) {
      return std::unexpected(kept.error());
    }
  }
  // A missing tag is known only once the object has closed, so the fault lands at the closing
  // brace, column 2 for {}.
  if (!tag) return std::unexpected(c.after(msg::missing_field("op")));
  return *tag;
}

// Columns are last-read. A type fault on a string or literal points at its last byte, "ping"
// giving 6 and {"op":true} giving 10, while on a container it points at the colon before it,
// column 6 in {"op":[1]}. The last case exceeds the budget with the object plus 127 arrays, at the
// 127th bracket, column 5 + 127 = 132.
TEST(LastReadPolicy, TaggedRequestLines) {
  struct Case {
    std::string text;
    std::string error;  // "{} at line 1 column {}" under the last-read rule; empty: accepted
  };
  const std::string unknown =
      "unknown variant `Ping`, expected `ping` or `authorize` at line 1 column 12";
  const Case cases[] = {
      {R"({"op":"ping"})", ""},
      {R"({"id":7,"op":"p\u0069ng"})", ""},
      {R"(["ping",1])", ""},
      {R"({"op":"Ping"})", unknown},
      {R"({"op":"nope","x":})",
       "unknown variant `nope`, expected `ping` or `authorize` at line 1 column 12"},
      {"{}", "missing field `op` at line 1 column 2"},
      {"[]", "missing field `op` at line 1 column 2"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":"ping"} x)", "trailing characters at line 1 column 15"},
      {R"({"op":"ping"}{"op":"ping"})", "trailing characters at line 1 column 14"},
      {R"({"op":"ping",})", "trailing comma at line 1 column 14"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum HelperRequest at "
       "line 1 column 6"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum HelperRequest at line 1 "
       "column 1"},
      {R"({"op":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 6"},
      {R"({"op":true})",
       "invalid type: boolean `true`, expected variant identifier at line 1 "
       "column 10"},
      {R"({"op":"ping","x":[1,2)", "EOF while parsing a list at line 1 column 21"},
      {R"({"op":"ping","x":tru)", "EOF while parsing a value at line 1 column 20"},
      {"{\"op\":\"ping\",\"x\":\"\\uD800\"}", "unexpected end of hex escape at line 1 column 25"},
      {"{\"op\":\"pi\tng\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 10"},
      {R"({"op":"ping","x":-0})", ""},
      {R"({"x":1e400,"op":"ping"})", "number out of range at line 1 column 10"},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + R"(,"op":"ping"})", ""},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + R"(,"op":"ping"})",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    const auto got = read_document(c.text, read_request, Policy::kLastRead);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().display(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace veltro::json
