/*
 * Tests the JSON writing side. append_quoted's escaping is checked against exact expected text and
 * read back through Cursor. The fluent Writer's compact output is checked for nested objects,
 * arrays, optional members and numbers. A parsed value must serialise through to_json to its own
 * text and parse again to an equal value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "veltro/json/json.h"

namespace veltro::json {
namespace {

TEST(Quoting, ShortEscapesHexControlsAndRawUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\nback\\slash", R"("say \"hi\"\nback\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 /", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 /\""},
      {"\xFF", "\"\xFF\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
    // What is written reads back as the same bytes.
    Cursor cur(out);
    // read_string must exactly undo append_quoted, so every quoting case doubles as a round-trip
    // check.
    EXPECT_EQ(cur.read_string().value(), c.in);
  }
}

TEST(Writer, CompactMembersInCallOrderAndNullForAbsent) {
  const std::optional<std::string> absent;
  const std::optional<std::string> gateway = "10.0.0.1:443";
  Writer w;
  // Members come out in call order with no whitespace. optional_string writes null when empty, and
  // optional passes the contained value to the lambda. The maximum u64 prints in full, a whole
  // double keeps its ".0", and NaN becomes null.
  w.begin_object()
      .key("phase")
      .string("disconnected")
      .key("toggles")
      .begin_object()
      .key("kill_switch")
      .boolean(true)
      .key("split_tunnel")
      .begin_object()
      .key("kind")
      .string("full")
      .end_object()
      .end_object()
      .key("gateway")
      .optional_string(gateway)
      .key("assigned_ip")
      .optional_string(absent)
      .key("dns_servers")
      .begin_array()
      .end_array()
      .key("cidrs")
      .begin_array()
      .string("a")
      .string("b")
      .end_array()
      .key("mtu")
      .optional(std::optional<std::uint16_t>(1380),
                [](Writer& out, std::uint16_t m) { out.number(m); })
      .key("big")
      .number(18446744073709551615u)
      .key("neg")
      .number(-5)
      .key("f")
      .number(24.0)
      .key("nan")
      .number(std::nan(""))
      .end_object();
  // Adjacent raw literals concatenate into one expected text.
  EXPECT_EQ(w.text(),
            R"({"phase":"disconnected","toggles":{"kill_switch":true,"split_tunnel":)"
            R"({"kind":"full"}},"gateway":"10.0.0.1:443","assigned_ip":null,"dns_servers":[],)"
            R"("cidrs":["a","b"],"mtu":1380,"big":18446744073709551615,"neg":-5,"f":24.0,)"
            R"("nan":null})");
}

TEST(Writer, ValueRoundTrip) {
  const std::string text =
      R"({"a":[1,-2,0.5,"x\n",true,null,{}],"b":{"c":[]},"d":1e16,"e":"\u0001"})";
  const auto v = parse_value(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v), text);
  EXPECT_EQ(parse_value(to_json(*v)).value(), *v);
}

}  // namespace
}  // namespace veltro::json
