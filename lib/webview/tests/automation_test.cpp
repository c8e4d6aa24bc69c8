// WebDriver control of a framework program: WebKitWebDriver starts the demo with "--automation",
// drives the window's page and calls the program through the bridge.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "display.h"
#include "veltro/json/cursor.h"
#include "veltro/json/writer.h"

#ifndef VELTRO_DEMO_PROGRAM
#error "VELTRO_DEMO_PROGRAM: the absolute path of the demo program"
#endif

namespace veltro::webview {
namespace {

// Runs WebKitWebDriver as a child process on a loopback port picked before the fork, so the parent
// and the child agree on it; the test talks to the driver over HTTP at port(), and the destructor
// stops it.
class Driver {
 public:
  Driver() {
    port_ = testing::free_port();
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = "--port=" + std::to_string(port_);
      // execlp searches PATH; if the exec fails, the child leaves through _exit(127), so it runs
      // none of the parent's exit handlers or test teardown.
      execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // SIGTERM and then waitpid reaps the child, so no driver outlives the test; pid_ stays -1 when
  // no fork took place, and the block is skipped.
  ~Driver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Text that does not parse becomes a default json::Value, so a bad body fails the later lookups
// and assertions instead of ending the test with an error value.
json::Value parse(const std::string& text) {
  auto v = json::parse_value(text);
  return v ? *v : json::Value();
}

// Until the driver answers, or a minute has passed (which only a hang reaches).
bool wait_for_driver(httplib::Client& client) {
  // Any HTTP response counts, whatever its status: the client's result is true once an answer
  // arrives, which shows the driver is listening; it polls every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.Get("/status")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Builds the new-session body
// {"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":...,"args":[...]}}}}; with
// automation false the args array is empty, so the demo starts without "--automation". The four
// end_object calls close those objects from the inside out.
std::string capabilities(bool automation) {
  json::Writer caps;
  caps.begin_object().key("capabilities").begin_object().key("alwaysMatch").begin_object();
  caps.key("webkitgtk:browserOptions").begin_object();
  caps.key("binary").string(VELTRO_DEMO_PROGRAM);
  caps.key("args").begin_array();
  if (automation) caps.string("--automation");
  caps.end_array();
  caps.end_object().end_object().end_object().end_object();
  return caps.take();
}

TEST(Automation, WebDriverDrivesTheWindowAndCallsTheProgram) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "no WebKitWebDriver";
  Driver driver;
  httplib::Client client("127.0.0.1", driver.port());
  // Creating a session launches the demo and its web view, which can take far longer than one
  // ordinary request.
  client.set_read_timeout(60, 0);
  ASSERT_TRUE(wait_for_driver(client)) << "WebKitWebDriver did not start";

  auto created = client.Post("/session", capabilities(true), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const auto session = parse(created->body);
  // The session id sits under value.sessionId; every later command goes to /session/<id>.
  const auto* id = session.find("value") ? session.find("value")->find("sessionId") : nullptr;
  ASSERT_TRUE(id && id->is_string()) << created->body;
  const std::string base = "/session/" + id->as_string();

  // Runs the script through execute/async. With an empty args array the driver's completion
  // callback is arguments[0], and whatever is passed to it becomes the response's "value". The raw
  // body is returned so that each expectation compares the whole JSON text; with no response the
  // text is "no answer", which the comparison then shows.
  auto execute = [&](std::string_view script) {
    json::Writer body;
    body.begin_object().key("script").string(script).key("args").begin_array().end_array();
    body.end_object();
    auto r = client.Post(base + "/execute/async", body.text(), "application/json");
    return r ? r->body : std::string("no answer");
  };

  const auto url = parse(client.Get(base + "/url")->body);
  EXPECT_EQ(json::to_json(*url.find("value")), R"("app://localhost/index.html")");

  // The page's own script ran under its policy and found the bridge.
  EXPECT_EQ(execute("const done = arguments[0];"
                    "const wait = () => document.getElementById('state').textContent !== 'loading'"
                    " ? done(document.getElementById('state').textContent) : setTimeout(wait, 20);"
                    "wait();"),
            R"({"value":"bridge"})");
  // The demo's on_command handler answers "echo" with its arguments unchanged, so the object comes
  // back as it was sent.
  EXPECT_EQ(execute("const done = arguments[0];"
                    "window.__VELTRO_BRIDGE__.invoke('echo', {a: [1, 'x']}).then(done, done);"),
            R"({"value":{"a":[1,"x"]}})");
  // plugin:app|version is granted to the local "main" window and answers with config.version,
  // "0.0.1".
  EXPECT_EQ(execute("const done = arguments[0];"
                    "window.__VELTRO_BRIDGE__.invoke('plugin:app|version', {}).then(done, done);"),
            R"({"value":"0.0.1"})");
  // No grant names plugin:window|close. Because of then(done, done), the rejection's message also
  // reaches done, so the ACL text arrives as the value.
  EXPECT_EQ(execute("const done = arguments[0];"
                    "window.__VELTRO_BRIDGE__.invoke('plugin:window|close', {}).then(done, done);"),
            R"({"value":"Command plugin:window|close not allowed by ACL"})");

  auto ended = client.Delete(base);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200) << ended->body;
}

TEST(Automation, WithoutTheFlagNoSessionStarts) {
  if (!testing::Display::ensure()) GTEST_SKIP() << "no display: " << testing::Display::why();
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "no WebKitWebDriver";
  Driver driver;
  httplib::Client client("127.0.0.1", driver.port());
  // The driver waits for a remote inspector that never comes: no answer, or a refusal.
  client.set_read_timeout(8, 0);
  ASSERT_TRUE(wait_for_driver(client)) << "WebKitWebDriver did not start";
  // Without the flag, the demo arms its own 15-second exit, so a window that did start cannot
  // outlive this test.
  auto created = client.Post("/session", capabilities(false), "application/json");
  // If the 8-second read timeout passes with no answer, created is empty and the test passes; an
  // answer must not be a success.
  if (created) {
    EXPECT_NE(created->status, 200) << created->body;
  }
}

}  // namespace
}  // namespace veltro::webview
