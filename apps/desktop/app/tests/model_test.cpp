/*
 * Tests the status model's JSON writers by exact text and its readers by exact error messages.
 * Writers emit every field in a fixed order, unset optionals as null, with strings escaped and
 * UTF-8 left raw. Readers get values parsed by a helper that sorts and folds keys, so keys arrive
 * in ascending byte order, and a table-driven helper checks each case's success or message. Each
 * reader accepts an object form and a positional array form, and enumerations are read from a name
 * string or a single-key map with a null value.
 */
#include "veltro/desktop/model.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "veltro/json/cursor.h"

namespace veltro::desktop {
namespace {

// Sorts and folds repeated keys before the reader sees them, so type errors are met in ascending
// key order.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  // On a parse failure the expectation is already recorded, and a default value lets the reader
  // run so the case reports its own mismatch.
  return v ? json::sorted_unique(std::move(*v)) : json::Value();
}

// Parses without folding repeated keys, as a reader that is handed a raw value sees it.
json::Value parse_raw(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The default record: all fields present, kill switch and DNS protection on, full tunnel, profile
// ULTRA, lists empty and optionals null.
constexpr std::string_view kInitialJson =
    R"({"phase":"disconnected","profile":"ULTRA","toggles":{"kill_switch":true,)"
    R"("dns_protection":true,"split_tunnel":{"kind":"full"},"auto_connect":false},)"
    R"("gateway":null,"assigned_ip":null,"gateway_ip":null,"dns_servers":[],"mtu":null,)"
    R"("crypto":null,"uptime_secs":0,"rekeys":0,"keepalives":0,"error":null,)"
    R"("system_tunnel_active":false})";

TEST(StatusWriter, InitialRecordWordForWord) {
  // A default-constructed status must match byte for byte, which pins field order as well as every
  // default.
  EXPECT_EQ(status_to_json(VpnStatus{}), kInitialJson);
}

TEST(StatusWriter, ConnectedRecordWithEveryField) {
  VpnStatus s;
  s.phase = VpnPhase::connected;
  s.profile = VpnProfile::STRONG;
  // The duplicate "abc" is written twice and in order; the writer neither checks nor deduplicates
  // ranges.
  s.toggles.split_tunnel = SplitTunnel::exclude({"10.0.0.0/8", "abc", "abc"});
  s.toggles.auto_connect = true;
  s.gateway = "10.0.0.1:51820";
  s.assigned_ip = "10.8.0.2";
  s.gateway_ip = "10.8.0.1";
  s.dns_servers = {"1.1.1.1", "9.9.9.9"};
  s.mtu = 1380;
  // The six values map by position to kem, sig, aead, mode, post_quantum and gateway_identity in
  // the output.
  s.crypto = CryptoInfo{
      "ML-KEM-768 + X25519 (hybrid)", "ML-DSA-65", "AES-256-GCM", "Hybrid", true, "00ff"};
  s.uptime_secs = 15;
  s.rekeys = 1;
  s.keepalives = 2;
  s.error = "x";
  EXPECT_EQ(status_to_json(s),
            R"({"phase":"connected","profile":"STRONG","toggles":{"kill_switch":true,)"
            R"("dns_protection":true,"split_tunnel":{"kind":"exclude","cidrs":["10.0.0.0/8",)"
            R"("abc","abc"]},"auto_connect":true},"gateway":"10.0.0.1:51820",)"
            R"("assigned_ip":"10.8.0.2","gateway_ip":"10.8.0.1","dns_servers":["1.1.1.1",)"
            R"j("9.9.9.9"],"mtu":1380,"crypto":{"kem":"ML-KEM-768 + X25519 (hybrid)",)j"
            R"("sig":"ML-DSA-65","aead":"AES-256-GCM","mode":"Hybrid","post_quantum":true,)"
            R"("gateway_identity":"00ff"},"uptime_secs":15,"rekeys":1,"keepalives":2,)"
            R"("error":"x","system_tunnel_active":false})");
}

TEST(StatusWriter, TextsAreEscapedAndUtf8StaysRaw) {
  VpnStatus s;
  // A gateway-supplied text reaches the page only as a JSON string, however it looks.
  s.dns_servers = {"a\"b\\c\nd\x01", "caf\xC3\xA9", "</script><b>"};
  const std::string json = status_to_json(s);
  EXPECT_NE(json.find(R"("dns_servers":["a\"b\\c\nd\u0001","café","</script><b>"])"),
            std::string::npos)
      << json;
}

TEST(StatusWriter, SplitTunnelForms) {
  EXPECT_EQ(split_tunnel_to_json(SplitTunnel::full()), R"({"kind":"full"})");
  // The include form writes its cidrs array even when empty; full writes no cidrs key.
  EXPECT_EQ(split_tunnel_to_json(SplitTunnel::include({})), R"({"kind":"include","cidrs":[]})");
  EXPECT_EQ(split_tunnel_to_json(SplitTunnel::include({"1.0.0.0/8"})),
            R"({"kind":"include","cidrs":["1.0.0.0/8"]})");
}

// ---- Readers --------------------------------------------------------------------------------

struct ReadCase {
  // Shown through SCOPED_TRACE so a failing row is identified.
  const char* name;
  const char* json;
  const char* error;  // nullptr: the read succeeds
};

// T is given explicitly because it cannot be deduced from the reader; each case passes when it
// succeeds with a null error or fails with exactly that message.
template <typename T, typename F>
void run_cases(const std::vector<ReadCase>& cases, F read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<T> r = read(parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    } else {
      // ASSERT only returns from this helper, so an unexpected success skips the remaining cases
      // instead of reading an absent error.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ProfileReader, Forms) {
  // Profile names are case sensitive, and the map form needs exactly one key whose value is null.
  run_cases<VpnProfile>(
      {
          {"string", R"("ULTRA")", nullptr},
          {"object with null", R"({"BASE":null})", nullptr},
          {"lower case", R"("ultra")",
           "unknown variant `ultra`, expected one of `BASE`, `STRONG`, `ULTRA`"},
          {"number", "2", "invalid type: integer `2`, expected string or map"},
          {"object with a value", R"({"ULTRA":1})", "invalid type: integer `1`, expected unit"},
          {"empty object", "{}", "invalid value: map, expected map with a single key"},
          {"two keys", R"({"BASE":null,"ULTRA":null})",
           "invalid value: map, expected map with a single key"},
          {"object with unknown key", R"({"ultra":null})",
           "unknown variant `ultra`, expected one of `BASE`, `STRONG`, `ULTRA`"},
          {"null", "null", "invalid type: null, expected string or map"},
      },
      profile_from_json);
  // The map and string forms yield the same values as the plain name.
  EXPECT_EQ(*profile_from_json(parse(R"({"ULTRA":null})")), VpnProfile::ULTRA);
  EXPECT_EQ(*profile_from_json(parse(R"("STRONG")")), VpnProfile::STRONG);
}

TEST(TunnelModeReader, Forms) {
  // The same two forms as profiles, with lower-case mode names.
  run_cases<TunnelMode>(
      {
          {"pq", R"("pq")", nullptr},
          {"object", R"({"classical":null})", nullptr},
          {"capitalised", R"("Hybrid")",
           "unknown variant `Hybrid`, expected one of `classical`, `hybrid`, `pq`"},
          {"bool", "true", "invalid type: boolean `true`, expected string or map"},
      },
      tunnel_mode_from_json);
  EXPECT_EQ(*tunnel_mode_from_json(parse(R"("classical")")), TunnelMode::classical);
}

TEST(SplitTunnelReader, Forms) {
  // The object form is tagged by kind; full ignores cidrs even when malformed, while include and
  // exclude require a string array.
  run_cases<SplitTunnel>(
      {
          {"full ignores cidrs", R"({"kind":"full","cidrs":["10.0.0.0/8"]})", nullptr},
          {"full ignores a bad cidrs", R"({"kind":"full","cidrs":7})", nullptr},
          {"include without cidrs", R"({"kind":"include"})", "missing field `cidrs`"},
          {"capitalised kind", R"({"kind":"Include","cidrs":[]})",
           "unknown variant `Include`, expected one of `full`, `include`, `exclude`"},
          {"no kind", R"({"cidrs":[]})", "missing field `kind`"},
          {"tag first whatever the order", R"({"cidrs":5,"kind":"nope"})",
           "unknown variant `nope`, expected one of `full`, `include`, `exclude`"},
          {"cidrs entry not a string", R"({"kind":"include","cidrs":["a",1]})",
           "invalid type: integer `1`, expected a string"},
          {"cidrs not an array", R"({"kind":"exclude","cidrs":"a"})",
           "invalid type: string \"a\", expected a sequence"},
          {"kind not a string", R"({"kind":1})",
           "invalid type: integer `1`, expected variant identifier"},
          {"array exclude", R"(["exclude",["192.168.0.0/16"]])", nullptr},
          {"array full", R"(["full"])", nullptr},
          {"array full with more", R"(["full",[]])",
           "invalid length 2, expected fewer elements in array"},
          {"array include alone", R"(["include"])",
           "invalid length 0, expected struct variant SplitTunnel::Include with 1 element"},
          {"array exclude alone", R"(["exclude"])",
           "invalid length 0, expected struct variant SplitTunnel::Exclude with 1 element"},
          {"array too long", R"(["include",[],1])",
           "invalid length 3, expected fewer elements in array"},
          {"empty array", "[]", "invalid length 0, expected internally tagged enum SplitTunnel"},
          {"string", R"("full")",
           "invalid type: string \"full\", expected internally tagged enum SplitTunnel"},
      },
      split_tunnel_from_json);
  // The array form [kind, cidrs] reads to the same value as the factory.
  EXPECT_EQ(*split_tunnel_from_json(parse(R"(["exclude",["192.168.0.0/16"]])")),
            SplitTunnel::exclude({"192.168.0.0/16"}));
  // Not a range at all: stored and echoed unchanged, duplicates and order kept.
  EXPECT_EQ(*split_tunnel_from_json(parse(R"({"cidrs":["xyz","xyz","a"],"kind":"include"})")),
            SplitTunnel::include({"xyz", "xyz", "a"}));
  // The cidrs given with full are dropped, so it equals a plain full.
  EXPECT_EQ(*split_tunnel_from_json(parse(R"({"kind":"full","cidrs":["10.0.0.0/8"]})")),
            SplitTunnel::full());
}

TEST(TogglesReader, Forms) {
  // All four flags are required and unknown keys are ignored, but missing and mistyped fields are
  // reported in different orders.
  run_cases<Toggles>(
      {
          {"all four",
           R"({"kill_switch":false,"dns_protection":true,"split_tunnel":{"kind":"full"},)"
           R"("auto_connect":true})",
           nullptr},
          {"unknown key ignored",
           R"({"kill_switch":true,"dns_protection":true,"split_tunnel":{"kind":"full"},)"
           R"("auto_connect":false,"extra":[1,{"deep":null}]})",
           nullptr},
          {"lacks auto_connect",
           R"({"kill_switch":true,"dns_protection":true,"split_tunnel":{"kind":"full"}})",
           "missing field `auto_connect`"},
          {"missing order follows the declaration", R"({"auto_connect":true})",
           "missing field `kill_switch`"},
          {"null flag", R"({"kill_switch":null})", "invalid type: null, expected a boolean"},
          // Keys are examined in ascending byte order: auto_connect before kill_switch.
          {"first bad key in byte order", R"({"kill_switch":1,"auto_connect":"x"})",
           "invalid type: string \"x\", expected a boolean"},
          {"array form", R"([true,false,["include",["a"]],true])", nullptr},
          {"array too short", R"([true,false,{"kind":"full"}])",
           "invalid length 3, expected struct Toggles with 4 elements"},
          {"array too long", R"([true,false,{"kind":"full"},true,1])",
           "invalid length 5, expected fewer elements in array"},
          {"number", "5", "invalid type: integer `5`, expected struct Toggles"},
          {"null", "null", "invalid type: null, expected struct Toggles"},
      },
      toggles_from_json);
  const Toggles t = *toggles_from_json(parse(R"([true,false,["include",["a"]],true])"));
  EXPECT_EQ(t, (Toggles{true, false, SplitTunnel::include({"a"}), true}));
}

TEST(TogglesReader, RepeatedKeyHandedToTheReaderIsRefused) {
  const auto r = toggles_from_json(
      parse_raw(R"({"kill_switch":true,"kill_switch":false,"dns_protection":true,)"
                R"("split_tunnel":{"kind":"full"},"auto_connect":false})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `kill_switch`");
}

TEST(ConnectRequestReader, Forms) {
  // Gateway and profile are required; mode and toggles may be left off but not null; gateway
  // contents are not checked by the reader.
  run_cases<ConnectRequest>(
      {
          {"gateway and profile only", R"({"gateway":"10.0.0.1:51820","profile":"BASE"})", nullptr},
          {"empty gateway text", R"({"gateway":"","profile":"BASE"})", nullptr},
          {"both missing names gateway", R"({})", "missing field `gateway`"},
          {"profile missing", R"({"gateway":"x"})", "missing field `profile`"},
          {"null mode refused", R"({"gateway":"x","profile":"BASE","mode":null})",
           "invalid type: null, expected string or map"},
          {"null toggles refused", R"({"gateway":"x","profile":"BASE","toggles":null})",
           "invalid type: null, expected struct Toggles"},
          {"partial toggles", R"({"gateway":"x","profile":"BASE","toggles":{"kill_switch":true}})",
           "missing field `dns_protection`"},
          {"gateway_id number", R"({"gateway":"x","profile":"BASE","gateway_id":5})",
           "invalid type: integer `5`, expected a string"},
          {"gateway not a string", R"({"gateway":1,"profile":"BASE"})",
           "invalid type: integer `1`, expected a string"},
          {"array two", R"(["10.0.0.1:1","ULTRA"])", nullptr},
          {"array five", R"(["g","ULTRA","pq",null,[true,true,["full"],false]])", nullptr},
          {"array one", R"(["g"])",
           "invalid length 1, expected struct ConnectRequest with 5 elements"},
          {"array six", R"(["g","ULTRA","pq",null,[true,true,["full"],false],1])",
           "invalid length 6, expected fewer elements in array"},
          {"string", R"("g")", "invalid type: string \"g\", expected struct ConnectRequest"},
      },
      connect_request_from_json);
}

TEST(ConnectRequestReader, DefaultsWhenLeftOff) {
  // Left-off fields default to hybrid mode, no gateway_id and default toggles; the object, array
  // and null gateway_id forms all give this same request.
  const ConnectRequest expected{"10.0.0.1:51820", VpnProfile::BASE, TunnelMode::hybrid,
                                std::nullopt, Toggles{}};
  EXPECT_EQ(*connect_request_from_json(parse(R"({"gateway":"10.0.0.1:51820","profile":"BASE"})")),
            expected);
  EXPECT_EQ(*connect_request_from_json(parse(R"(["10.0.0.1:51820","BASE"])")), expected);
  EXPECT_EQ(*connect_request_from_json(
                parse(R"({"gateway":"10.0.0.1:51820","profile":"BASE","gateway_id":null})")),
            expected);
  // Every optional field set, profile in map form and toggles in array form.
  const auto pinned = connect_request_from_json(
      parse(R"({"gateway":"g","profile":{"STRONG":null},"mode":"pq","gateway_id":"",)"
            R"("toggles":[false,false,{"kind":"include","cidrs":[]},true]})"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->profile, VpnProfile::STRONG);
  EXPECT_EQ(pinned->mode, TunnelMode::pq);
  // An empty gateway_id stays an engaged optional rather than becoming absent.
  EXPECT_EQ(pinned->gateway_id, std::optional<std::string>(""));
  EXPECT_EQ(pinned->toggles, (Toggles{false, false, SplitTunnel::include({}), true}));
}

}  // namespace
}  // namespace veltro::desktop
