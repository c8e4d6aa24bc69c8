/*
 * Runs the program's single GTK window with a WebKit web view, serves its page from the configured
 * AssetSource under the application scheme, and answers the page's calls. Builder fills one
 * App::Shared; run() checks the configuration, starts GTK, builds the window, runs the setup hook,
 * loads the page and stays in gtk_main until the window is destroyed. A page call is checked for
 * size, shape, token and origin, then passed to a granted plugin command or to the program's
 * handler. Every answer, emitted event or App request goes through post_to_window, which runs GTK
 * and WebKit work only on the window's thread and only while `alive` is set.
 */
#include "veltro/webview/app.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "internal.h"
#include "veltro/json/cursor.h"
#include "veltro/json/writer.h"
#include "veltro/webview/call.h"
#include "veltro/webview/shell_rule.h"

namespace veltro::webview {

// ---- Plugins and settings ---------------------------------------------------------------------

Plugin shell_plugin() {
  return {Plugin::Kind::shell, {}};
}
Plugin dialog_plugin() {
  return {Plugin::Kind::dialog, {}};
}
Plugin updater_plugin(UpdaterCommands commands) {
  return {Plugin::Kind::updater, std::move(commands)};
}

// Empty text counts as "{}", so a program without updater settings gets no endpoints, no pubkey
// and install mode "passive". The raw text is kept in `json` as given, and unknown keys are
// ignored.
Result<UpdaterSettings> read_updater_settings(std::string_view text) {
  UpdaterSettings settings;
  settings.json = text.empty() ? std::string("{}") : std::string(text);
  settings.install_mode = "passive";
  auto parsed = json::parse_value(settings.json);
  if (!parsed) return fail("updater settings are not JSON");
  if (!parsed->is_object()) return fail("updater settings are not a JSON object");
  if (const auto* endpoints = parsed->find("endpoints")) {
    if (!endpoints->is_array()) return fail("updater endpoints are not a list");
    for (const auto& e : endpoints->as_array()) {
      if (!e.is_string()) return fail("updater endpoint is not a text");
      settings.endpoints.push_back(e.as_string());
    }
  }
  if (const auto* pubkey = parsed->find("pubkey")) {
    if (!pubkey->is_string()) return fail("updater pubkey is not a text");
    settings.pubkey = pubkey->as_string();
  }
  if (const auto* windows = parsed->find("windows")) {
    if (const auto* mode = windows->find("installMode")) {
      if (!mode->is_string()) return fail("updater installMode is not a text");
      settings.install_mode = mode->as_string();
    }
  }
  return settings;
}

// ---- Shared ------------------------------------------------------------------------------------

bool App::Shared::has_plugin(Plugin::Kind kind) const {
  // A linear scan. If a kind was added more than once, the first match already answers.
  for (const auto& p : plugins) {
    if (p.kind == kind) return true;
  }
  return false;
}

// Without a sink, warnings go to standard error with a "webview: " prefix.
void App::Shared::warn(std::string_view text) const {
  if (warning_sink) {
    warning_sink(text);
  } else {
    fmt::print(stderr, "webview: {}\n", text);
  }
}

std::string App::Shared::origin() const {
  return config.scheme + "://localhost";
}

bool App::Shared::is_own_uri(std::string_view uri) const {
  const auto prefix = origin() + "/";
  return uri.starts_with(prefix);
}

// Must run on the window's thread. It does nothing once the view is gone (the window was
// destroyed) or when no listener is registered. The callback ids travel as JSON array text, e.g.
// ids 3 and 7 give "[3,7]".
void App::Shared::deliver(const std::string& event, const std::string& payload_json) {
  if (view == nullptr) return;
  const auto callbacks = events.callbacks(event);
  if (callbacks.empty()) return;
  json::Writer list;
  list.begin_array();
  for (auto c : callbacks) list.number(c);
  list.end_array();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
  g_variant_dict_insert(&dict, "callbacks", "s", list.text().c_str());
  // The payload travels as an argument: it is never part of the script's source.
  const auto body = fmt::format(
      "const deliver = window[\"{}\"]; return deliver ? deliver(event, payload, callbacks) : "
      "false;",
      kDeliverGlobal);
  // No completion callback is given, so the script's result and any failure are not observed.
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_dict_end(&dict),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Holds a reference to Shared, so the state outlives a queued source even after App and Builder
// are gone. The source's destroy notify deletes it.
struct Posted {
  std::shared_ptr<App::Shared> shared;
  std::function<void()> work;
};

// Work carried to the window's thread runs inside a GLib callback, where an exception would end
// the process; it is reported as a warning instead.
void run_window_work(const App::Shared& shared, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    shared.warn(fmt::format("work on the window's thread failed: {}", e.what()));
  } catch (...) {
    shared.warn("work on the window's thread failed");
  }
}

}  // namespace

// On the window's thread the work runs at once, before this returns. From any other thread it runs
// later in the main loop. In both cases it is dropped when `alive` is false at the time it would
// run.
void post_to_window(const std::shared_ptr<App::Shared>& shared, std::function<void()> work) {
  if (std::this_thread::get_id() == shared->window_thread) {
    if (shared->alive.load()) run_window_work(*shared, work);
    return;
  }
  // Always through an idle source of the default context, never g_main_context_invoke: that
  // runs the work on the calling thread whenever it can take the context, which any thread can
  // while the loop is not running (during start-up, once the window has closed), and GTK and
  // WebKit would then be touched from a thread that is not the window's.
  auto* posted = new Posted{shared, std::move(work)};
  GSource* source = g_idle_source_new();
  // Raised from the idle default, so posted work is not held back behind other idle processing.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        // `alive` is read again here, since the window may have ended between posting and running.
        if (p->shared->alive.load()) run_window_work(*p->shared, p->work);
        // One run only. Removal calls the destroy notify, which frees the Posted.
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, nullptr);
  // The attached context keeps its own reference to the source.
  g_source_unref(source);
}

// ---- App ---------------------------------------------------------------------------------------

App::App(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// All checks happen before posting, so the caller gets errors synchronously. The payload is parsed
// only to prove it is JSON and is sent as the original text.
Result<void> App::emit(std::string_view event, std::string payload_json) const {
  if (!valid_event_name(event)) return fail("invalid event name `{}`", event);
  if (!json::parse_value(payload_json)) return fail("event payload is not JSON");
  if (!shared_->alive.load()) return fail("the application has ended");
  post_to_window(shared_, [shared = shared_, name = std::string(event),
                           payload = std::move(payload_json)] { shared->deliver(name, payload); });
  return {};
}

// Null for a type never managed. The caller must cast to the type it stored under this key.
std::shared_ptr<void> App::find_state(std::type_index type) const {
  const auto it = shared_->states.find(type);
  return it == shared_->states.end() ? nullptr : it->second;
}

const Config& App::config() const {
  return shared_->config;
}

// Null unless run() found the updater plugin and read its settings.
const UpdaterSettings* App::updater() const {
  return shared_->updater ? &*shared_->updater : nullptr;
}

std::string App::window_label() const {
  return shared_->config.window.label;
}

// The window is checked when the work runs, because it may already have been destroyed.
void App::set_title(std::string title) const {
  post_to_window(shared_, [shared = shared_, title = std::move(title)] {
    if (shared->window) gtk_window_set_title(GTK_WINDOW(shared->window), title.c_str());
  });
}

void App::run_on_window_thread(std::function<void()> work) const {
  post_to_window(shared_, std::move(work));
}

// Destroying the window fires its destroy handler, which clears window and view and leaves
// gtk_main.
void App::exit() const {
  post_to_window(shared_, [shared = shared_] {
    if (shared->window) gtk_widget_destroy(shared->window);
  });
}

// ---- Builder -----------------------------------------------------------------------------------

Builder::Builder() : app_(std::make_shared<App::Shared>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  app_->plugins.push_back(std::move(plugin));
  return *this;
}

// A second call with the same type replaces the earlier state.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  app_->states[type] = std::move(state);
  return *this;
}

// Only one hook is kept, and a later call replaces it. The same holds for on_command and
// on_warning.
Builder& Builder::setup(SetupHook hook) {
  app_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
  app_->handler = std::move(handler);
  return *this;
}

Builder& Builder::on_warning(WarningSink sink) {
  app_->warning_sink = std::move(sink);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  app_->automation = allowed;
  return *this;
}

namespace {

using SharedPtr = std::shared_ptr<App::Shared>;

// Four random 32-bit draws, each formatted with at least eight hex digits. It is made fresh in
// each run and handed only to the injected bridge script.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// One answer for every refusal about who is calling: a non-string message, a wrong token, or a
// view no longer showing our page.
constexpr std::string_view kNotOurPage = "the caller is not this program's page";

// ---- Serving the application scheme ----

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the raw Shared pointer given at scheme registration. The callback does not own it.
  auto& shared = *static_cast<App::Shared*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  HttpResponse response;
  // Our scheme under any other host is not our page.
  if (!shared.is_own_uri(uri) && uri != shared.origin()) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = "not found";
  } else {
    // A null path is passed on as "".
    const char* path = webkit_uri_scheme_request_get_path(request);
    try {
      response = shared.config.assets->serve(path ? path : "");
    } catch (const std::exception& e) {
      // A throwing source must not take the window down: the request fails like a missing file.
      response = {500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
    } catch (...) {
      // Nor one that throws something else: this is a WebKit callback, and anything leaving it
      // ends the process in std::terminate.
      response = {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "unknown error"};
    }
  }
  // The body is copied into GBytes, so the stream does not depend on `response` outliving this
  // function.
  auto* bytes = g_bytes_new(response.body.data(), response.body.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  auto* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  // A null reason phrase leaves the status text to WebKit.
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Case-insensitive, so "content-type" from a source is also applied as the response's content
    // type.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
    }
  }
  // One call with every header: each call replaces the whole set.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  // `request` is finished in this same call, so every request to the scheme gets exactly one
  // response.
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

// ---- Calls from the page ----

void answer_page(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                 const std::string& json) {
  // The handler's JSON is parsed once more here. Text that does not parse turns the call into a
  // rejection, and the bridge always receives a valid envelope.
  std::string envelope;
  if (json::parse_value(json)) {
    envelope = reply_envelope(ok, json);
  } else {
    // A handler that answered with something that is not JSON must still end the call cleanly.
    std::string text;
    json::append_quoted(text, "the command answered with malformed JSON");
    envelope = reply_envelope(false, text);
  }
  // The envelope goes back as a JavaScript string, and the bridge parses it itself.
  auto* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// WebKit's reply object and the JS context are referenced because the answer may come much later
// and from another thread. Reply invokes the sink at most once, so these references are released
// once, after answering on the window's thread.
Reply make_reply(const SharedPtr& shared, WebKitScriptMessageReply* message_reply,
                 JSCContext* context) {
  webkit_script_message_reply_ref(message_reply);
  g_object_ref(context);
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  return Reply([shared, held = Held{message_reply, context}](bool ok, std::string json) {
    post_to_window(shared, [held, ok, json = std::move(json)] {
      answer_page(held.reply, held.context, ok, json);
      webkit_script_message_reply_unref(held.reply);
      g_object_unref(held.context);
    });
  });
}

// For framework commands the window's label serves as both window and web-view label, always in
// the local context. Plugin commands are checked against the grant before they run. A module or
// name that run_plugin_command does not know is answered "not found", and so is a program command
// that the handler declines or that has no handler.
void dispatch_admitted(const SharedPtr& shared, PageCall call, const Reply& reply) {
  App app(shared);
  if (const auto plugin = split_plugin_command(call.command)) {
    if (!admits(shared->config.grant, call.command, shared->config.window.label,
                shared->config.window.label, ExecutionContext::local)) {
      reply.error_text(not_allowed_message(call.command));
      return;
    }
    if (!run_plugin_command(app, *shared, plugin->module, plugin->name, call.args, reply)) {
      reply.error_text(not_found_message(call.command));
    }
    return;
  }
  if (call.command.starts_with("plugin:")) {
    // "plugin:" without a module and a name: a framework key that cannot be granted.
    reply.error_text(not_allowed_message(call.command));
    return;
  }
  // The handler returns whether it knows the command. When it does, answering through `reply` is
  // its job.
  const bool known =
      shared->handler &&
      shared->handler(Invocation{call.command, std::move(call.args), shared->config.window.label},
                      reply, app);
  if (!known) reply.error_text(not_found_message(call.command));
}

// Every command, the framework's and its plugins' as well as the program's, runs under one
// catch: an exception is the call's answer, never std::terminate from inside WebKit's callback.
void dispatch(const SharedPtr& shared, PageCall call, const Reply& reply) {
  // The command is copied because `call` is moved below and the name is still needed for a failure
  // message.
  const std::string command = call.command;
  try {
    dispatch_admitted(shared, std::move(call), reply);
  } catch (...) {
    reply.error_text(command_failed_message(command, std::current_exception()));
  }
}

// The order of checks is fixed: type, size before any parsing, JSON shape, then token and current
// page. Only a call that passes all four reaches dispatch. Each refusal answers the call instead
// of leaving it open.
void receive_page_call(const SharedPtr& shared, JSCValue* value, const Reply& reply) {
  if (!jsc_value_is_string(value)) {
    reply.error_text(kNotOurPage);
    return;
  }
  // Freed on every way out, a parse that throws included.
  const std::unique_ptr<gchar, decltype(&g_free)> raw(jsc_value_to_string(value), &g_free);
  // A null conversion becomes empty text, which parse_page_call then refuses.
  const std::string_view text(raw != nullptr ? raw.get() : "");
  // Refused unread: the bound keeps a page's huge argument from holding this thread.
  if (text.size() > kMaxPageCallBytes) {
    reply.error_text(page_call_too_large_message());
    return;
  }
  auto call = parse_page_call(text);
  if (!call) {
    reply.error_text(call.error().message());
    return;
  }
  // Only the top frame of our own page knows the token; the page must still be ours now.
  const char* page_uri = webkit_web_view_get_uri(shared->view);
  if (call->token != shared->token || page_uri == nullptr || !shared->is_own_uri(page_uri)) {
    reply.error_text(kNotOurPage);
    return;
  }
  dispatch(shared, std::move(*call), reply);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* message_reply, gpointer data) {
  // `data` is the heap SharedPtr made in open_window, which lives as long as this signal
  // connection.
  const auto& shared = *static_cast<SharedPtr*>(data);
  try {
    const auto reply = make_reply(shared, message_reply, jsc_value_get_context(value));
    try {
      receive_page_call(shared, value, reply);
    } catch (...) {
      // Exceptions raised outside dispatch's own catch, from the checks or the parse, still answer
      // the call.
      reply.error_text(command_failed_message("call", std::current_exception()));
    }
  } catch (...) {
    // No reply could be made (memory): WebKit rejects the call once this returns unanswered.
    return FALSE;
  }
  // TRUE tells WebKit the reply has been or will be given through `message_reply`.
  return TRUE;
}

// ---- Navigation ----

void hand_to_shell(App::Shared& shared, WebKitNavigationAction* action) {
  // Only with the shell plugin, only for clicked links, and only for addresses shell_may_open
  // accepts. A failed open is only warned about, and the navigation itself is refused by the
  // caller either way.
  if (!shared.has_plugin(Plugin::Kind::shell)) return;
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && shell_may_open(uri)) {
    if (auto opened = shell_open(uri); !opened) shared.warn(opened.error().chain());
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& shared = *static_cast<App::Shared*>(data);
  // Responses are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool own = uri != nullptr && shared.is_own_uri(uri);
  // Only ordinary navigations to our own pages proceed. New-window requests, even to our own
  // pages, fall through and are ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Every other navigation and every new window is refused; a clicked outside link goes to the
  // system's handler when the shell rule allows it.
  if (!own) hand_to_shell(shared, action);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning null creates no second web view, so requests for new windows have no effect.
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's handlers.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App::Shared*>(data)->events.clear();
}

// ---- Automation ----

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  // Only the first create-web-view request gets the view. Later ones get null.
  auto& shared = *static_cast<App::Shared*>(data);
  // The session drives the one window there is; it gets no second one.
  if (shared.automation_view_taken) return nullptr;
  shared.automation_view_taken = true;
  return shared.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& shared = *static_cast<App::Shared*>(data);
  // The session reports the configured product name as the application's name.
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shared.config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// ---- The window ----

void apply_icon(const App::Shared& shared, GtkWindow* window, const Bytes& icon) {
  // An empty icon leaves the default. Bytes that are not an image only produce a warning, and the
  // loader is still closed before it is released.
  if (icon.empty()) return;
  auto* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    shared.warn(fmt::format("window icon not loaded: {}", error ? error->message : "unknown"));
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// The user's data or cache directory, then the identifier ("webview-app" when empty), then
// "webview". Cache and data therefore stay apart per program.
std::string data_directory(const Config& config, bool cache) {
  const char* base = cache ? g_get_user_cache_dir() : g_get_user_data_dir();
  const auto name = config.identifier.empty() ? std::string("webview-app") : config.identifier;
  return fmt::format("{}/{}/webview", base, name);
}

// Order matters: the context and its scheme handler exist before the view, and the message handler
// and scripts are on the content manager before the view is made with it. Signals that receive
// `&shared` rely on run() keeping Shared alive while the window exists.
Result<void> open_window(SharedPtr& shared_ptr) {
  auto& shared = *shared_ptr;
  const auto& win = shared.config.window;

  auto* data = webkit_website_data_manager_new(
      "base-data-directory", data_directory(shared.config, false).c_str(), "base-cache-directory",
      data_directory(shared.config, true).c_str(), nullptr);
  shared.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  auto* security = webkit_web_context_get_security_manager(shared.context);
  // Secure and CORS-enabled registration lets pages under the scheme act as a secure origin and
  // fetch from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, shared.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              shared.config.scheme.c_str());
  webkit_web_context_register_uri_scheme(shared.context, shared.config.scheme.c_str(),
                                         serve_request, &shared, nullptr);
  if (shared.automation) {
    webkit_web_context_set_automation_allowed(shared.context, TRUE);
    g_signal_connect(shared.context, "automation-started", G_CALLBACK(on_automation_started),
                     &shared);
  }

  shared.content = webkit_user_content_manager_new();
  // Registered in the default script world. If the name cannot be registered, no call could ever
  // arrive, so the window is not built.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          shared.content, std::string(kMessageHandler).c_str(), nullptr)) {
    return fail("the page's message handler could not be registered");
  }
  // The connection owns a heap copy of the shared pointer and deletes it when the connection goes
  // away.
  g_signal_connect_data(
      shared.content,
      fmt::format("script-message-with-reply-received::{}", kMessageHandler).c_str(),
      G_CALLBACK(on_page_message), new SharedPtr(shared_ptr),
      [](gpointer p, GClosure*) { delete static_cast<SharedPtr*>(p); }, GConnectFlags{});
  // Only the bridge script carries the token. The dialog script is added only with the dialog
  // plugin.
  std::vector<std::string> scripts{bridge_script(shared.token, kMessageHandler)};
  if (shared.has_plugin(Plugin::Kind::dialog)) scripts.push_back(dialog_script());
  // Injected in this order, each at document start in the top frame only.
  for (const auto& source : scripts) {
    auto* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shared.content, script);
    webkit_user_script_unref(script);
  }

  auto* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Under automation the page's console goes to standard output, where a test can read it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shared.automation);

  // Automation control can only be set at construction, so it comes from the builder's flag here.
  shared.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.context,
                                             "user-content-manager", shared.content, "settings",
                                             settings, "is-controlled-by-automation",
                                             shared.automation ? TRUE : FALSE, nullptr));
  // The view holds the settings, so the local reference is dropped.
  g_object_unref(settings);
  g_signal_connect(shared.view, "decide-policy", G_CALLBACK(on_decide_policy), &shared);
  g_signal_connect(shared.view, "create", G_CALLBACK(on_create), &shared);
  g_signal_connect(shared.view, "load-changed", G_CALLBACK(on_load_changed), &shared);
  // The web view asks to close (a WebDriver session closing its window): close the window. A
  // page's own window.close() never gets here, since WebKit lets scripts close only the windows
  // they opened.
  g_signal_connect(shared.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
                     auto& s = *static_cast<App::Shared*>(p);
                     if (s.window) gtk_widget_destroy(s.window);
                   }),
                   &shared);

  shared.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(shared.window);
  gtk_window_set_title(window, win.title.c_str());
  gtk_window_set_default_size(window, win.width, win.height);
  GdkGeometry hints{};
  int mask = 0;
  // A missing side becomes 0. For example, a minimum width of 400 alone gives a minimum size of
  // 400×0.
  if (win.min_width || win.min_height) {
    hints.min_width = win.min_width.value_or(0);
    hints.min_height = win.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (win.max_width || win.max_height) {
    // A missing maximum side becomes G_MAXINT, which leaves that side unbounded.
    hints.max_width = win.max_width.value_or(G_MAXINT);
    hints.max_height = win.max_height.value_or(G_MAXINT);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
  gtk_window_set_resizable(window, win.resizable);
  gtk_window_set_decorated(window, win.decorations);
  // Centering takes precedence. A position is applied only when both x and y are given.
  if (win.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (win.x && win.y) {
    gtk_window_move(window, *win.x, *win.y);
  }
  apply_icon(shared, window, win.icon);
  gtk_container_add(GTK_CONTAINER(shared.window), GTK_WIDGET(shared.view));
  // Clearing window and view makes later posted work and deliver() skip them. The loop is quit
  // only while gtk_main runs, so a window destroyed during setup does not stop a loop that has not
  // started.
  g_signal_connect(shared.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto& s = *static_cast<App::Shared*>(p);
                     s.window = nullptr;
                     s.view = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &shared);
  gtk_widget_show_all(shared.window);
  return {};
}

std::string page_address(const App::Shared& shared) {
  std::string_view path = shared.config.window.url;
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", shared.origin(), path);
}

}  // namespace

Result<void> Builder::run(Config config) {
  auto shared = app_;
  shared->config = std::move(config);
  if (!shared->config.assets) return fail("no asset source for the page");
  if (shared->config.scheme.empty()) return fail("no application scheme");
  // Any address with "://" is refused, so the window can only start on a page of its own scheme.
  if (shared->config.window.url.find("://") != std::string::npos) {
    return fail("the window's page must be a path of the application scheme");
  }
  if (shared->has_plugin(Plugin::Kind::updater)) {
    std::string_view text;
    // The last "updater" entry wins. Without one, the text stays empty and reads as "{}".
    for (const auto& [name, settings] : shared->config.plugin_settings) {
      if (name == "updater") text = settings;
    }
    auto settings = read_updater_settings(text);
    if (!settings) return std::unexpected(std::move(settings.error()).context("updater plugin"));
    shared->updater = std::move(*settings);
  }
  // WebKit opens a remote inspector whenever these are set; only a WebDriver session may have
  // one, and the driver sets WEBKIT_INSPECTOR_SERVER itself.
  if (!shared->automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Fails when GTK has no display to open.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  // Recorded on the thread that will run gtk_main. post_to_window compares against it.
  shared->window_thread = std::this_thread::get_id();
  shared->token = random_token();

  // A half-built window is destroyed so the failure leaves no window behind.
  if (auto opened = open_window(shared); !opened) {
    if (shared->window) gtk_widget_destroy(shared->window);
    return opened;
  }
  // Set before the setup hook, so App calls made from it take effect. On this thread they run at
  // once.
  shared->alive = true;
  App app(shared);
  if (shared->setup) {
    Result<void> set_up;
    try {
      set_up = shared->setup(app);
    } catch (const std::exception& e) {
      set_up = fail("{}", e.what());
    } catch (...) {
      set_up = fail("unknown exception");
    }
    if (!set_up) {
      // Cleared before destroying, so work posted by the failed hook is dropped.
      shared->alive = false;
      if (shared->window) gtk_widget_destroy(shared->window);
      return std::unexpected(std::move(set_up.error()).context("setup hook"));
    }
  }
  // The hook may have closed the window already (App::exit runs at once on this thread): the
  // loop would then wait for a window that is gone.
  if (shared->window != nullptr) {
    // The page is loaded only after setup, so the hook's state and listeners are in place before
    // the page's first call.
    webkit_web_view_load_uri(shared->view, page_address(*shared).c_str());
    gtk_main();
  }
  // From here on, work posted from any thread is dropped instead of run.
  shared->alive = false;
  if (shared->content) {
    g_object_unref(shared->content);
    shared->content = nullptr;
  }
  return {};
}

}  // namespace veltro::webview
