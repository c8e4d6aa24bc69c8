/*
 * Tests how dispatch() routes webview commands and answers each one once through a webview::Reply.
 * Unknown names are left to the framework, argument errors name the key and the command, and
 * inline commands answer with their JSON. Spawned commands answer from their task, including when
 * it throws or when no runtime exists. Recorder stores every answer under a mutex and wakes a
 * waiting test thread. DispatchTest builds a fresh DispatchContext for each call around the same
 * state_ and rt_, so changes made by one call are visible to the next.
 */
#include "veltro/desktop/dispatcher.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "refusing_update_services.h"
#include "test_support.h"
#include "veltro/desktop/build_settings.h"
#include "veltro/json/cursor.h"

namespace veltro::desktop {
namespace {

// One recorded answer: the ok flag and the JSON text passed to the reply callback.
struct Answer {
  bool ok = false;
  std::string json;
};

// A call's reply channel that records its one answer.
class Recorder {
 public:
  // The callback captures this, so the Recorder must outlive any task that may still answer. Each
  // answer is appended under the mutex, and wait() is notified.
  webview::Reply reply() {
    return webview::Reply([this](bool ok, std::string json) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(json)});
      changed_.notify_all();
    });
  }
  // The one answer, waiting for a task to give it.
  Answer wait() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. If nothing arrives within kHangLimit, the
    // test fails and gets a default Answer (ok false, empty json), so the caller's checks fail
    // instead of hanging.
    if (!changed_.wait_for(lock, testing::kHangLimit, [&] { return !answers_.empty(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // Exactly one answer is expected; a second one would mean the call was answered twice.
    EXPECT_EQ(answers_.size(), 1u);
    return answers_.front();
  }
  // Reads under the lock, for tests where no answer must ever arrive.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// A host whose app_data_dir() always returns std::nullopt.
class NoDataDir final : public UpdateHost {
 public:
  std::optional<std::string> app_data_dir() const override { return std::nullopt; }
};

// A body that does not parse marks the test failed, but dispatch still runs with an empty
// json::Value.
CallBody args(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchContext context() {
    return {state_,
            std::make_shared<NoDataDir>(),
            std::make_shared<testing::RefusingUpdateServices>(),
            rt_.executor(),
            "https://updates.example/updates/stable/manifest.json",
            std::string(5184, 'a'),
            {}};
  }
  // Expects dispatch to claim the command (return true), then blocks until the single answer
  // arrives or kHangLimit passes.
  Answer call(std::string_view command, std::string_view body) {
    Recorder recorder;
    EXPECT_TRUE(dispatch(context(), command, args(body), recorder.reply())) << command;
    return recorder.wait();
  }

  Runtime rt_{2};
  AppState state_ = init_app_state();
};

TEST_F(DispatchTest, UnknownNamesAreLeftUnansweredForTheFramework) {
  // Each name differs from a real command only by case, whitespace, a missing or extra part, or a
  // newline. None may match, and the reply must stay unanswered so the framework can send its
  // not-found message.
  for (const auto name :
       {"VPN_STATUS", "vpn_status ", "vpn_statu", " vpn_status", "", "vpn", "update_feed_urls",
        "Update_gate", "plugin:event|listen", "vpn_connect\n"}) {
    SCOPED_TRACE(name);
    Recorder recorder;
    const webview::Reply reply = recorder.reply();
    EXPECT_FALSE(dispatch(context(), name, args("{}"), reply));
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_FALSE(reply.answered());
  }
  EXPECT_EQ(webview::not_found_message("VPN_STATUS"), "Command VPN_STATUS not found");
}

TEST_F(DispatchTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string_view command;
    std::string_view body;
    std::string_view error;
  };
  // Two kinds of text are expected: a missing top-level key ("missing required key manifestJson"),
  // and a key that is present but fails to decode ("missing field `auto_connect`"). The key names
  // are camelCase where the command expects that, so "manifest" does not count as manifestJson.
  const Case cases[] = {
      {"vpn_set_toggles", "{}",
       "invalid args `toggles` for command `vpn_set_toggles`: command vpn_set_toggles missing "
       "required key toggles"},
      {"vpn_set_toggles",
       R"({"toggles":{"kill_switch":false,"dns_protection":true,"split_tunnel":{"kind":"full"}}})",
       "invalid args `toggles` for command `vpn_set_toggles`: missing field `auto_connect`"},
      {"vpn_select_profile", "{}",
       "invalid args `profile` for command `vpn_select_profile`: command vpn_select_profile "
       "missing required key profile"},
      {"update_gate", R"({"manifest":"x"})",
       "invalid args `manifestJson` for command `update_gate`: command update_gate missing "
       "required key manifestJson"},
      {"vpn_connect", R"({"state":{}})",
       "invalid args `request` for command `vpn_connect`: command vpn_connect missing required "
       "key request"},
      {"vpn_connect", R"({"request":{"gateway":"10.0.0.1:51820"}})",
       "invalid args `request` for command `vpn_connect`: missing field `profile`"},
      {"update_apply", "{}",
       "invalid args `manifestJson` for command `update_apply`: command update_apply missing "
       "required key manifestJson"},
  };
  const VpnStatus before = status_snapshot(state_);
  // The channel version is taken with the snapshot; an unchanged version shows that no failed call
  // wrote to the status, not even the same value.
  const std::uint64_t version = state_.status_tx->version();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.body));
    const Answer a = call(c.command, c.body);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json_string(c.error));
  }
  // Nothing ran: no write reached the status channel.
  EXPECT_EQ(status_snapshot(state_), before);
  EXPECT_EQ(state_.status_tx->version(), version);
}

TEST_F(DispatchTest, InlineCommandsAnswerWithTheirJson) {
  // vpn_status ignores every argument, including unknown keys.
  const Answer status = call("vpn_status", R"({"state":"ignored","extra":[1,2]})");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, status_to_json(initial_status()));

  const Answer toggles = call(
      "vpn_set_toggles",
      R"({"toggles":{"kill_switch":false,"dns_protection":false,"split_tunnel":{"kind":"full"},"auto_connect":true}})");
  EXPECT_TRUE(toggles.ok);
  EXPECT_FALSE(status_snapshot(state_).toggles.kill_switch);
  EXPECT_EQ(toggles.json, status_to_json(status_snapshot(state_)));

  const Answer profile = call("vpn_select_profile", R"({"profile":"BASE"})");
  EXPECT_TRUE(profile.ok);
  EXPECT_EQ(status_snapshot(state_).profile, VpnProfile::BASE);

  // update_feed_url answers the context's feed URL whatever its body is, even a JSON array.
  for (const auto body : {"{}", R"({"anything":true})", "[]"}) {
    const Answer feed = call("update_feed_url", body);
    EXPECT_TRUE(feed.ok);
    EXPECT_EQ(feed.json, "\"https://updates.example/updates/stable/manifest.json\"");
  }

  // A manifest the gate refuses is a decision, not an error.
  const Answer gate = call("update_gate", R"({"manifestJson":"{\"profile\":\"ULTRA\"}"})");
  EXPECT_TRUE(gate.ok);
  EXPECT_TRUE(gate.json.starts_with(R"({"signature_ok":false,"status":"rejected",)")) << gate.json;
}

TEST_F(DispatchTest, SpawnedCommandsAnswerFromTheirTask) {
  // The gateway text only fails inside the spawned task, so the failure arrives as a non-ok answer
  // rather than as an argument error.
  const Answer bad_gateway = call(
      "vpn_connect",
      R"({"request":{"gateway":"not an address","profile":"STRONG","mode":"hybrid","gateway_id":null,)"
      R"("toggles":{"kill_switch":true,"dns_protection":true,"split_tunnel":{"kind":"full"},"auto_connect":false}}})");
  EXPECT_FALSE(bad_gateway.ok);
  EXPECT_TRUE(bad_gateway.json.starts_with("\"invalid gateway address 'not an address': "))
      << bad_gateway.json;

  const Answer disconnect = call("vpn_disconnect", "{}");
  EXPECT_TRUE(disconnect.ok);
  EXPECT_EQ(disconnect.json, status_to_json(status_snapshot(state_)));

  // With RefusingUpdateServices, apply answers an error beginning "refused: ".
  const Answer apply = call("update_apply", R"({"manifestJson":"{}"})");
  EXPECT_FALSE(apply.ok);
  EXPECT_TRUE(apply.json.starts_with("\"refused: ")) << apply.json;
}

// An update road whose apply throws, as a thread the system refuses would make it.
class ThrowingApply final : public UpdateServices {
 public:
  std::string updater_device_id(const UpdateHost& app) const override {
    return refusing_.updater_device_id(app);
  }
  UpdateDeviceContext make_update_context(std::string device_id) const override {
    return refusing_.make_update_context(std::move(device_id));
  }
  UpdateGateResult evaluate_update_gate(std::string_view manifest, std::string_view key,
                                        const UpdateDeviceContext& device) const override {
    return refusing_.evaluate_update_gate(manifest, key, device);
  }
  asio::awaitable<std::expected<std::string, std::string>> update_apply(
      std::shared_ptr<UpdateHost>, std::string) const override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread");
    // The co_return makes update_apply a coroutine, so the throw surfaces when the awaitable is
    // run inside the spawned task, not when it is called.
    co_return std::string();
  }
  void updater_plugin_command(std::string_view command, std::shared_ptr<UpdateHost> app,
                              PluginAnswer answer) const override {
    refusing_.updater_plugin_command(command, std::move(app), std::move(answer));
  }

 private:
  testing::RefusingUpdateServices refusing_;
};

// A spawned task that throws answers the exception's text instead of dropping the call; with no
// runtime (its threads refused) the spawned commands answer that error and the inline ones work.
TEST_F(DispatchTest, SpawnedCommandsAnswerAThrowAndAMissingRuntime) {
  DispatchContext throwing = context();
  // Only the update services change; the rest of the context stays the same as in the other tests.
  throwing.updates = std::make_shared<ThrowingApply>();
  Recorder thrown;
  ASSERT_TRUE(dispatch(throwing, "update_apply", args(R"({"manifestJson":"{}"})"), thrown.reply()));
  const Answer a = thrown.wait();
  EXPECT_FALSE(a.ok);
  // std::system_error's text puts "thread: " before the system message, which dispatch then
  // prefixes with the command name.
  EXPECT_TRUE(a.json.starts_with("\"command update_apply failed: thread: ")) << a.json;

  DispatchContext no_runtime = context();
  // An empty executor stands for a runtime that could not start. Each spawned command answers
  // executor_error as a JSON string, while vpn_status still answers ok inline.
  no_runtime.executor = {};
  no_runtime.executor_error = "unable to start the asynchronous runtime: no threads";
  for (const auto command : {"vpn_connect", "vpn_disconnect", "update_apply"}) {
    Recorder recorder;
    // The body "{}" lacks the required keys of vpn_connect and update_apply, yet the missing
    // runtime answers first.
    ASSERT_TRUE(dispatch(no_runtime, command, args("{}"), recorder.reply()));
    const Answer refused = recorder.wait();
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.json, json_string(no_runtime.executor_error)) << command;
  }
  Recorder inline_call;
  ASSERT_TRUE(dispatch(no_runtime, "vpn_status", args("{}"), inline_call.reply()));
  EXPECT_TRUE(inline_call.wait().ok);
}

TEST_F(DispatchTest, ASecondConnectWhileConnectingIsRefusedByItsTask) {
  // A gateway that never answers keeps the first session connecting (for the 5-second deadline).
  asio::io_context io;
  // Binding to port 0 lets the system pick a free loopback port. The socket is never read and io
  // never runs, so the gateway stays silent.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string request =
      fmt::format(R"({{"request":{{"gateway":"127.0.0.1:{}","profile":"BASE","mode":"classical",)"
                  R"("gateway_id":null,"toggles":[true,true,{{"kind":"full"}},false]}}}})",
                  silent.local_endpoint().port());
  const Answer first = call("vpn_connect", request);
  EXPECT_TRUE(first.ok) << first.json;
  // The first connect answers while still connecting, which keeps the session busy for the second
  // call.
  EXPECT_NE(first.json.find(R"("phase":"connecting")"), std::string::npos) << first.json;
  const Answer second = call("vpn_connect", request);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, json_string("already connected or connecting"));
  // The stop request takes effect once the handshake has timed out.
  EXPECT_TRUE(call("vpn_disconnect", "{}").ok);
}

TEST_F(DispatchTest, UpdateGateReachesTheRealGateWithThePinnedKey) {
  DispatchContext real = context();
  // Real update services together with the built-in release key.
  real.updates = program_update_services();
  real.release_key_hex = std::string(build::release_key_hex());
  Recorder recorder;
  ASSERT_TRUE(dispatch(real, "update_gate", args(R"({"manifestJson":"not a document"})"),
                       recorder.reply()));
  const Answer a = recorder.wait();
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.json.starts_with(R"({"signature_ok":false,"status":"rejected",)")) << a.json;
  // The refusing services' message being absent shows that the answer came from the real gate
  // rather than the test double.
  EXPECT_EQ(a.json.find(testing::RefusingUpdateServices::kMessage), std::string::npos) << a.json;
}

}  // namespace
}  // namespace veltro::desktop
