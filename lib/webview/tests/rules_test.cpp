// The framework's rules without a display: admission, the shell address rule, one answer per
// call, the bridge's call format and the event registry.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "veltro/webview/app.h"
#include "veltro/webview/call.h"
#include "veltro/webview/events.h"
#include "veltro/webview/grant.h"
#include "veltro/webview/reply.h"
#include "veltro/webview/shell_rule.h"

namespace veltro::webview {
namespace {

// One grant entry: local context, window label "main", and an empty web-view list, which the cases
// below show places no web-view restriction.
CommandGrant local_main() {
  return {ExecutionContext::local, {"main"}, {}};
}

// Maps each command key to its grant entries. event|listen has two identical entries, and the
// table expects it to be admitted all the same.
ResolvedGrant sample_grant() {
  return {
      {"plugin:window|set_title", {local_main()}},
      {"plugin:event|listen", {local_main(), local_main()}},
      {"plugin:shell|open", {local_main()}},
      {"plugin:remote|only", {{ExecutionContext::remote, {"main"}, {}}}},
      {"plugin:glob|any", {{ExecutionContext::local, {"pop-*"}, {}}}},
      {"plugin:view|scoped", {{ExecutionContext::local, {"main"}, {"inner"}}}},
  };
}

// Each row is one call: the key, the calling window and web view, the context, and whether
// admits() must let it through.
TEST(Admission, AdmitsExactlyTheGrantedKeysForTheWindowAndContext) {
  struct Case {
    std::string_view key;
    std::string_view window;
    std::string_view webview;
    ExecutionContext context;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:window|set_title", "main", "main", ExecutionContext::local, true},
      {"plugin:event|listen", "main", "main", ExecutionContext::local, true},
      {"plugin:shell|open", "main", "main", ExecutionContext::local, true},
      // Not in the grant at all.
      {"plugin:window|set_size", "main", "main", ExecutionContext::local, false},
      {"plugin:shell|execute", "main", "main", ExecutionContext::local, false},
      // Names compare byte for byte: no case folding, no trimming, no prefix match.
      {"plugin:window|SET_TITLE", "main", "main", ExecutionContext::local, false},
      {"plugin:window|set_title ", "main", "main", ExecutionContext::local, false},
      {"plugin:window|set_titl", "main", "main", ExecutionContext::local, false},
      // Another window, or a remote page, gets nothing of a local grant for "main".
      {"plugin:window|set_title", "other", "other", ExecutionContext::local, false},
      {"plugin:window|set_title", "Main", "Main", ExecutionContext::local, false},
      {"plugin:window|set_title", "main", "main", ExecutionContext::remote, false},
      {"plugin:remote|only", "main", "main", ExecutionContext::local, false},
      {"plugin:remote|only", "main", "main", ExecutionContext::remote, true},
      // Patterns.
      {"plugin:glob|any", "pop-1", "pop-1", ExecutionContext::local, true},
      {"plugin:glob|any", "main", "main", ExecutionContext::local, false},
      // A web-view pattern restricts when present.
      {"plugin:view|scoped", "main", "inner", ExecutionContext::local, true},
      {"plugin:view|scoped", "main", "main", ExecutionContext::local, false},
  };
  const auto grant = sample_grant();
  // The message names the key and the window, so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(admits(grant, c.key, c.window, c.webview, c.context), c.admitted)
        << c.key << " from " << c.window;
  }
}

// With no keys at all, even a well-formed local call from "main" is refused.
TEST(Admission, AnEmptyGrantAdmitsNothing) {
  EXPECT_FALSE(admits({}, "plugin:event|listen", "main", "main", ExecutionContext::local));
}

// '*' matches any run of characters, including none, and '?' matches exactly one; the whole label
// must match. Trace "*a*b" against "xaabc": the pattern has to end on 'b', but the label ends on
// 'c', so it fails. An empty pattern matches only the empty label.
TEST(Admission, LabelPatterns) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},  {"main", "mai", false},   {"main", "mainx", false},
      {"*", "", true},         {"*", "anything", true},  {"m*n", "main", true},
      {"m*n", "mains", false}, {"m?in", "main", true},   {"m?in", "min", false},
      {"*a*b", "xaab", true},  {"*a*b", "xaabc", false}, {"", "", true},
      {"", "main", false},     {"**", "main", true},     {"a*", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
  }
}

// not_found_message keeps the name byte for byte, so the trailing space in "vpn_status " gives two
// spaces in the text.
TEST(Admission, Texts) {
  EXPECT_EQ(not_allowed_message("plugin:window|set_size"),
            "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(not_found_message("vpn_status "), "Command vpn_status  not found");
}

TEST(ShellRule, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    std::string_view address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/path?q=1#f", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"mailto:someone@example.org", true},
      {"tel:+15551234", true},
      {"MailTo:x@y", true},
      // Nothing after the scheme.
      {"https://", false},
      {"http:///etc/passwd", false},
      {"mailto:", false},
      {"tel:", false},
      // Other schemes: local files, programs, scripts, our own page.
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"smb://host/share", false},
      {"app://localhost/index.html", false},
      {"ftp://example.org", false},
      {"/usr/bin/xterm", false},
      {"", false},
      // A blank or control byte: the text is not one well-formed address.
      {"https://example.org/ --arg", false},
      {"https://example.org/\n", false},
      {"https://example.org/\x7f", false},
      {" https://example.org", false},
      {"httpx://example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_may_open(c.address), c.allowed) << c.address;
  }
}

TEST(ReplyOnce, TheFirstAnswerWinsAndLaterOnesAreRefused) {
  std::vector<std::pair<bool, std::string>> got;
  // The sink records each delivery; the test checks that exactly one reaches it.
  Reply reply([&](bool ok, std::string json) { got.emplace_back(ok, std::move(json)); });
  EXPECT_FALSE(reply.answered());
  EXPECT_TRUE(reply.ok("1"));
  // A later answer of either kind returns false and never reaches the sink.
  EXPECT_FALSE(reply.error("\"late\""));
  EXPECT_FALSE(reply.ok("2"));
  EXPECT_TRUE(reply.answered());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<bool, std::string>{true, "1"}));
}

// A copy shares its state with the original, so an answer given through the copy makes the
// original's answered() true and refuses its own ok().
TEST(ReplyOnce, CopiesShareOneCall) {
  int answers = 0;
  Reply reply([&](bool, std::string) { ++answers; });
  Reply copy = reply;
  EXPECT_TRUE(copy.error_text("boom"));
  EXPECT_FALSE(reply.ok("null"));
  EXPECT_TRUE(reply.answered());
  EXPECT_EQ(answers, 1);
}

TEST(ReplyOnce, ADroppedCallIsRejectedOnceWhenTheLastCopyGoes) {
  std::vector<std::pair<bool, std::string>> got;
  {
    Reply reply([&](bool ok, std::string json) { got.emplace_back(ok, std::move(json)); });
    // A moved-from Reply releases its reference when it goes, but reply still holds one, so
    // nothing may be delivered inside this scope.
    Reply copy = reply;
    { Reply moved = std::move(copy); }
    EXPECT_TRUE(got.empty()) << "a copy is still alive";
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  // The rejection arrives with ok false and a JSON-quoted text, as the state's destructor sends
  // it.
  EXPECT_EQ(got[0].second, "\"the command ended without an answer\"");
}

TEST(ReplyOnce, AnAnsweredCallIsNotRejectedOnDestruction) {
  int answers = 0;
  {
    // The temporary answers and is then destroyed; the destructor finds answered already set and
    // sends nothing more.
    Reply([&](bool, std::string) { ++answers; }).ok("true");
  }
  EXPECT_EQ(answers, 1);
}

// Eight threads, each holding its own copy, race ok() against error_text(); only one atomic
// exchange can win. The 50 rounds give different interleavings a chance to show.
TEST(ReplyOnce, RacingThreadsAnswerExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> answers{0};
    std::atomic<int> won{0};
    {
      Reply reply([&](bool, std::string) { answers.fetch_add(1); });
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([reply, t, &won] {
          const bool first = (t % 2 == 0) ? reply.ok("1") : reply.error_text("x");
          if (first) won.fetch_add(1);
        });
      }
      for (auto& t : threads) t.join();
    }
    // The count is read after the scope closes, so it also shows that the last copy's destructor
    // added no second answer.
    ASSERT_EQ(answers.load(), 1);
    ASSERT_EQ(won.load(), 1);
  }
}

TEST(PageCalls, ParsesTheBridgeMessage) {
  // A bridge message carries an optional token, the command in "cmd" and an "args" object.
  auto call = parse_page_call(R"({"token":"t0","cmd":"vpn_connect","args":{"request":{"a":1}}})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->token, "t0");
  EXPECT_EQ(call->command, "vpn_connect");
  ASSERT_NE(call->args.find("request"), nullptr);

  // A missing token reads as an empty string, and unknown keys such as "extra" are ignored.
  auto bare = parse_page_call(R"({"cmd":"vpn_status","extra":[1,2]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->token, "");
  EXPECT_EQ(bare->args, json::Value::object({})) << "absent args are an empty object";

  // When a key appears twice, the later value is the one kept.
  auto repeated = parse_page_call(R"({"cmd":"a","cmd":"b"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->command, "b");
}

TEST(PageCalls, RefusesMalformedMessages) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each malformed text maps to one exact error message; the non-object cases show that valid JSON
  // alone is not enough.
  const Case cases[] = {
      {"", "call is not JSON"},
      {"{\"cmd\":", "call is not JSON"},
      {"[\"vpn_status\"]", "call is not a JSON object"},
      {"\"vpn_status\"", "call is not a JSON object"},
      {"{}", "call has no command"},
      {R"({"cmd":""})", "call has no command"},
      {R"({"cmd":5})", "call command is not a string"},
      {R"({"cmd":"x","token":1})", "call token is not a string"},
  };
  for (const auto& c : cases) {
    auto call = parse_page_call(c.text);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error().message(), c.error) << c.text;
  }
}

TEST(PageCalls, EnvelopeAndPluginKeys) {
  // The value text is placed into the envelope as it is: the JSON given as success becomes
  // "value", and the JSON given as error becomes "error".
  EXPECT_EQ(reply_envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope(false, R"("no")"), R"({"ok":false,"error":"no"})");

  auto key = split_plugin_command("plugin:event|listen");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->module, "event");
  EXPECT_EQ(key->name, "listen");
  // A plugin key needs the case-sensitive "plugin:" prefix, a '|', and a non-empty module and name
  // on either side of it.
  for (std::string_view bad : {"vpn_status", "plugin:", "plugin:event", "plugin:|listen",
                               "plugin:event|", "Plugin:event|listen"}) {
    EXPECT_FALSE(split_plugin_command(bad)) << bad;
  }
}

TEST(Events, RegistryDeliversToTheRightListenersUntilRemoved) {
  EventRegistry registry;
  // listen returns a nonzero id that no other listener shares, and callbacks() lists callback
  // numbers in the order they were registered.
  const auto a = registry.listen("vpn://status", 7);
  const auto b = registry.listen("vpn://status", 9);
  const auto c = registry.listen("other", 7);
  EXPECT_GT(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(registry.callbacks("vpn://status"), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(registry.callbacks("other"), (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(registry.callbacks("none").empty());

  // Removal needs both the event and the id to match; a stray id or the wrong event leaves all
  // three listeners in place.
  registry.unlisten("other", a);  // the id belongs to another event: nothing changes
  registry.unlisten("vpn://status", 999);
  EXPECT_EQ(registry.size(), 3u);
  registry.unlisten("vpn://status", a);
  registry.unlisten("vpn://status", a);  // twice is no error
  EXPECT_EQ(registry.callbacks("vpn://status"), (std::vector<std::uint64_t>{9}));

  registry.clear();
  EXPECT_EQ(registry.size(), 0u);
  // Even after clear(), a new id is greater than every earlier one.
  EXPECT_GT(registry.listen("vpn://status", 1), c) << "ids are never reused";
}

TEST(Events, EventNames) {
  for (std::string_view good : {"vpn://status", "a", "A-b_c:d/e9"}) {
    EXPECT_TRUE(valid_event_name(good)) << good;
  }
  // Allowed are ASCII letters, digits and - _ : /; a space, a dot, a quote, a newline, a non-ASCII
  // letter or the empty name is refused.
  for (std::string_view bad : {"", "a b", "a.b", "a\"b", "ä", "a\n"}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
}

TEST(UpdaterSettings, ReadsEndpointsKeyAndInstallMode) {
  auto settings = read_updater_settings(
      R"({"endpoints":["https://u.example/updates/stable/manifest.json"],"pubkey":"cHVi","windows":{"installMode":"quiet"}})");
  ASSERT_TRUE(settings) << settings.error().chain();
  EXPECT_EQ(settings->endpoints,
            (std::vector<std::string>{"https://u.example/updates/stable/manifest.json"}));
  EXPECT_EQ(settings->pubkey, "cHVi");
  EXPECT_EQ(settings->install_mode, "quiet");

  // Empty text reads as the object "{}", with the install mode "passive".
  auto defaults = read_updater_settings("");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->json, "{}");
  EXPECT_EQ(defaults->install_mode, "passive");

  // Refused: text that is not JSON, JSON that is not an object, endpoints that are not an array of
  // strings, and a pubkey that is not a string.
  for (std::string_view bad :
       {"[", "[]", R"({"endpoints":"x"})", R"({"endpoints":[1]})", R"({"pubkey":2})"}) {
    EXPECT_FALSE(read_updater_settings(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltro::webview
