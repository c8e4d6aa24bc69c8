// The page's calls over arbitrary bytes: whatever script runs in the page can post any text to
// the framework. Each text goes the way a call goes in the program: the framework's call reader,
// the split of a framework command key, then, as the program's dispatcher takes them, the
// arguments of every command that has one. Besides the sanitizers it checks that an accepted call
// written out again reads back as the same call, that a framework key splits into parts that make
// the key again, that every argument failure is the dispatcher's argument text for that command
// and key, and that an accepted argument written back reads as the same value.
// Built as a libFuzzer target (fuzz/smoke.sh) and as a replay program for CTest that runs the seeds
// and deterministic mutations of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "veltro/desktop/arguments.h"
#include "veltro/desktop/model.h"
#include "veltro/json/cursor.h"
#include "veltro/json/writer.h"
#include "veltro/webview/app.h"
#include "veltro/webview/call.h"

namespace veltro::fuzz {

std::vector<Bytes> seeds() {
  return {
      text_bytes(R"({"token":"t0","cmd":"vpn_status"})"),
      text_bytes(R"({"token":"t0","cmd":"vpn_connect","args":{"request":{"gateway":)"
                 R"("203.0.113.7:51820","profile":"ULTRA","mode":"pq","gateway_id":null,)"
                 R"("toggles":{"kill_switch":true,"dns_protection":false,"split_tunnel":)"
                 R"({"kind":"include","cidrs":["10.0.0.0/8"]},"auto_connect":false}}}})"),
      text_bytes(R"({"cmd":"vpn_connect","args":{"request":["gw",1,"hybrid","id",)"
                 R"([false,true,["exclude",["::/0"]],true]]}})"),
      text_bytes(R"({"token":"t0","cmd":"vpn_set_toggles","args":{"toggles":{"auto_connect":)"
                 R"(true,"split_tunnel":{"kind":"full"},"kill_switch":false,)"
                 R"("dns_protection":true}}})"),
      text_bytes(R"({"token":"t0","cmd":"vpn_select_profile","args":{"profile":"BASE"}})"),
      text_bytes(R"({"token":"t0","cmd":"update_gate","args":{"manifestJson":"{\"body\":\"\"}"}})"),
      text_bytes(R"({"token":"t0","cmd":"plugin:event|listen","args":{"event":"vpn://status",)"
                 R"("handler":7}})"),
      text_bytes(R"({"cmd":"plugin:event|unlisten","args":{"event":"vpn://status","eventId":1},)"
                 R"("cmd":"plugin:|x","token":"a","token":"b"})"),
  };
}

}  // namespace veltro::fuzz

namespace {

using namespace veltro;

std::string call_text(const webview::PageCall& call) {
  json::Writer w;
  w.begin_object().key("token").string(call.token).key("cmd").string(call.command);
  w.key("args").raw(json::to_json(call.args)).end_object();
  return w.take();
}

// One argument as the dispatcher takes it: a failure is the argument text for this command and
// key; a value is handed to `check`.
template <typename Reader, typename Check>
void take(const desktop::CallBody& body, std::string_view command, std::string_view key,
          Reader&& read, Check&& check) {
  auto value = desktop::take_argument(body, command, key, read);
  if (!value) {
    const std::string prefix = desktop::invalid_args_message(key, command, "");
    fuzz::require(value.error().message().starts_with(prefix),
                  "an argument failure names its command and key");
    return;
  }
  check(*value);
}

template <typename T, typename Reader>
void reads_back(const T& value, const std::string& text, Reader&& read) {
  auto parsed = json::parse_value(text);
  fuzz::require(parsed.has_value(), "a written argument is JSON");
  auto again = read(*parsed);
  fuzz::require(again.has_value() && *again == value, "a written argument reads back the same");
}

void take_arguments(const desktop::CallBody& body) {
  take(body, "vpn_connect", "request", desktop::connect_request_from_json,
       [](const desktop::ConnectRequest& r) {
         reads_back(r.toggles, desktop::toggles_to_json(r.toggles), desktop::toggles_from_json);
       });
  take(body, "vpn_set_toggles", "toggles", desktop::toggles_from_json,
       [](const desktop::Toggles& t) {
         reads_back(t, desktop::toggles_to_json(t), desktop::toggles_from_json);
       });
  take(body, "vpn_select_profile", "profile", desktop::profile_from_json, [](VpnProfile p) {
    std::string text;
    json::append_quoted(text, desktop::profile_text(p));
    reads_back(p, text, desktop::profile_from_json);
  });
  for (const std::string_view command : {"update_gate", "update_apply"}) {
    take(body, command, "manifestJson", desktop::manifest_json_from_json,
         [](const std::string&) {});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = webview::parse_page_call(text);
  if (!call) {
    fuzz::require(!call.error().message().empty(), "a refused call says why");
    return 0;
  }
  fuzz::require(!call->command.empty(), "an accepted call has a command");
  auto again = webview::parse_page_call(call_text(*call));
  fuzz::require(again && again->token == call->token && again->command == call->command &&
                    again->args == call->args,
                "an accepted call written out reads back the same");

  if (const auto plugin = webview::split_plugin_command(call->command)) {
    fuzz::require(!plugin->module.empty() && !plugin->name.empty() &&
                      plugin->module.find('|') == std::string_view::npos,
                  "a framework key has a module and a name");
    fuzz::require(
        "plugin:" + std::string(plugin->module) + "|" + std::string(plugin->name) == call->command,
        "a framework key's parts make the key");
    return 0;
  }
  if (call->command.starts_with("plugin:")) return 0;  // refused before any handler
  // Every other call reaches the program's handler with its arguments as the call's body.
  const webview::Invocation invocation{call->command, std::move(call->args), "main"};
  take_arguments(invocation.body);
  return 0;
}
