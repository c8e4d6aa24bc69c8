#include "veltro/desktop/commands.h"

#include <gtest/gtest.h>

#include "refusing_update_services.h"
#include "test_support.h"
#include "veltro/json/cursor.h"

namespace veltro::desktop {
namespace {

// Parses the text and passes it through json::sorted_unique. A parse failure is recorded as a test
// failure, and a default-constructed json::Value is returned so the case can still run.
CallBody args(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? json::sorted_unique(std::move(*v)) : json::Value();
}

TEST(TakeArgument, ErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* name;
    CallBody body;
    const char* error;
  };
  // A body that is not an object reports the key as missing, the same as an empty object. Raw
  // bytes get their own text. Reader failures and null are appended after the shared prefix.
  const Case cases[] = {
      {"no key", args("{}"),
       "invalid args `toggles` for command `vpn_set_toggles`: command vpn_set_toggles missing "
       "required key toggles"},
      {"not an object", args("[1]"),
       "invalid args `toggles` for command `vpn_set_toggles`: command vpn_set_toggles missing "
       "required key toggles"},
      {"raw bytes", CallBody(Bytes{1, 2}),
       "invalid args `toggles` for command `vpn_set_toggles`: command vpn_set_toggles expected a "
       "value for key toggles but the call carried raw bytes"},
      {"reader failure",
       args(
           R"({"toggles":{"kill_switch":true,"dns_protection":true,"split_tunnel":{"kind":"full"}}})"),
       "invalid args `toggles` for command `vpn_set_toggles`: missing field `auto_connect`"},
      {"null", args(R"({"toggles":null})"),
       "invalid args `toggles` for command `vpn_set_toggles`: invalid type: null, expected struct "
       "Toggles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = take_argument(c.body, "vpn_set_toggles", "toggles", toggles_from_json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Extra keys are ignored, and toggles also read from a four-element array; these values equal a
  // default Toggles.
  const auto ok =
      take_argument(args(R"({"state":1,"toggles":[true,true,{"kind":"full"},false],"extra":0})"),
                    "vpn_set_toggles", "toggles", toggles_from_json);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Toggles{});
}

TEST(TakeArgument, RepeatedKeyCountsWithItsLastValue) {
  // Parsed without sorted_unique, so both "profile" entries reach take_argument, and the later
  // "STRONG" wins.
  auto raw = json::parse_value(R"({"profile":"BASE","profile":"STRONG"})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*take_argument(CallBody(*raw), "vpn_select_profile", "profile", profile_from_json),
            VpnProfile::STRONG);
}

TEST(TakeArgument, ConnectRequestWithoutProfileNamesIt) {
  const auto r = take_argument(args(R"({"request":{"gateway":"10.0.0.1:51820"}})"), "vpn_connect",
                               "request", connect_request_from_json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid args `request` for command `vpn_connect`: missing field `profile`");
}

TEST(TakeArgument, ManifestJsonIsAStringOnly) {
  // The string's escapes are undone, so the reader returns the raw manifest text. Null, object and
  // number values all fail.
  EXPECT_EQ(*take_argument(args(R"({"manifestJson":"{\"a\":1}"})"), "update_gate", "manifestJson",
                           manifest_json_from_json),
            R"({"a":1})");
  for (const char* body :
       {R"({"manifestJson":null})", R"({"manifestJson":{"a":1}})", R"({"manifestJson":7})"}) {
    SCOPED_TRACE(body);
    const auto r =
        take_argument(args(body), "update_gate", "manifestJson", manifest_json_from_json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("expected a string"), std::string::npos);
  }
}

TEST(InlineCommands, AnswerWithTheRecordAfterTheirWrite) {
  const AppState state = init_app_state();
  EXPECT_EQ(vpn_status(state), initial_status());
  const Toggles t{false, true, SplitTunnel::include({"10.0.0.0/8"}), true};
  EXPECT_EQ(vpn_set_toggles(state, t).toggles, t);
  EXPECT_EQ(vpn_select_profile(state, VpnProfile::BASE).profile, VpnProfile::BASE);

  // Once the phase is connected, selecting a profile leaves it at BASE. Toggles are still written,
  // and the phase stays connected.
  state.status_tx->modify([](VpnStatus& s) { s.phase = VpnPhase::connected; });
  const VpnStatus refused = vpn_select_profile(state, VpnProfile::STRONG);
  EXPECT_EQ(refused.profile, VpnProfile::BASE);
  const VpnStatus toggled = vpn_set_toggles(state, Toggles{});
  EXPECT_EQ(toggled.toggles, Toggles{});
  EXPECT_EQ(toggled.phase, VpnPhase::connected);
}

TEST(Results, TextsAsJsonStrings) {
  EXPECT_EQ(json_string("already connected or connecting"), R"("already connected or connecting")");
  // The quote and the newline come out escaped inside the quotes.
  EXPECT_EQ(json_string("a\"b\n"), R"("a\"b\n")");
}

// The dispatcher tests' stand-in must fail closed: whatever it is given, nothing may be installed
// and apply refuses.
TEST(RefusingUpdateGate, NeverAllowsAnInstall) {
  // Only the data directory is given, which is enough to derive a device id for the context.
  struct NoHost : UpdateHost {
    std::optional<std::string> app_data_dir() const override { return "/data"; }
  };
  const testing::RefusingUpdateServices gate;
  const UpdateDeviceContext context = gate.make_update_context(gate.updater_device_id(NoHost{}));
  EXPECT_EQ(context.current_version, parse_version("0.1.0").value());
  for (const char* manifest : {"", "{}", "not json", R"({"signed":true})"}) {
    // Empty, malformed and plausible manifests, paired with a 5184-character signature, must all
    // come back rejected with every flag false and no target.
    const UpdateGateResult r = gate.evaluate_update_gate(manifest, std::string(5184, 'a'), context);
    EXPECT_EQ(r.status, "rejected");
    EXPECT_FALSE(r.signature_ok);
    EXPECT_FALSE(r.may_install);
    EXPECT_FALSE(r.mandatory);
    EXPECT_FALSE(r.target);
  }
  // One worker thread runs the apply coroutine to completion, and its error text is then compared
  // exactly.
  Runtime rt(1);
  const auto applied =
      testing::run(rt, gate.update_apply(std::make_shared<NoHost>(), std::string("{}")));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "refused: update gate is not available in this build");
}

}  // namespace
}  // namespace veltro::desktop
