// The page side of the bridge, injected as a user script at document start in the top frame only.
#include <fmt/format.h>

#include "internal.h"

namespace veltro::webview {

namespace {

// Kept as one script with two placeholders filled from trusted constants (a hex token and our
// handler name); nothing from a page or an event ever reaches script source. Events arrive as
// arguments of webkit_web_view_call_async_javascript_function and are parsed here.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  const token = "@TOKEN@";
  const channel = window.webkit.messageHandlers["@HANDLER@"];
  const post = channel.postMessage.bind(channel);
  const handlers = new Map();
  const callbackOf = new Map();
  let nextCallback = 1;
  const text = (e) => (typeof e === "string" ? e : e && e.message ? String(e.message) : String(e));

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(message).then(
      (answer) => {
        let envelope;
        try {
          envelope = JSON.parse(answer);
        } catch (e) {
          throw "malformed answer from the program";
        }
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      },
      (e) => {
        throw text(e);
      });
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "handler is not a function";
    const callback = nextCallback++;
    handlers.set(callback, handler);
    try {
      const id = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
      callbackOf.set(id, callback);
      return id;
    } catch (e) {
      handlers.delete(callback);
      throw e;
    }
  }

  async function unlisten(event, id) {
    const callback = callbackOf.get(id);
    if (callback !== undefined) {
      callbackOf.delete(id);
      handlers.delete(callback);
    }
    await invoke("plugin:event|unlisten", { event, eventId: id });
  }

  function deliver(event, payloadText, callbacksText) {
    for (const callback of JSON.parse(callbacksText)) {
      const handler = handlers.get(callback);
      if (!handler) continue;
      try {
        handler(JSON.parse(payloadText));
      } catch (e) {
        console.error(e);
      }
    }
    return true;
  }

  Object.defineProperty(window, "__VELTRO_BRIDGE__", {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "@DELIVER@", {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The dialog plugin's script: the page's alert and confirm become the plugin's own message box
// ("plugin:dialog|message", so the window's grant still decides). A native box cannot block the
// page's script the way WebKit's own does, so alert returns at once and confirm returns a promise
// of true (OK) or false; a refused call rejects it with the framework's text.
constexpr std::string_view kDialogScript = R"JS((function () {
  "use strict";
  const bridge = window.__VELTRO_BRIDGE__;
  if (window.top !== window || !bridge) return;
  const invoke = bridge.invoke;
  const text = (message) => (message === undefined ? "" : String(message));
  window.alert = function alert(message) {
    invoke("plugin:dialog|message", { message: text(message) }).catch(() => {});
  };
  window.confirm = function confirm(message) {
    return invoke("plugin:dialog|message", { message: text(message), buttons: "OkCancel" });
  };
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view handler_name) {
  std::string script(kScript);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@HANDLER@", handler_name);
  replace_all(script, "@DELIVER@", kDeliverGlobal);
  return script;
}

std::string dialog_script() {
  return std::string(kDialogScript);
}

}  // namespace veltro::webview
