#include "veltro/desktop/entry.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "veltro/base/environment.h"
#include "veltro/base/thrown.h"
#include "veltro/desktop/app_config.h"
#include "veltro/desktop/app_state.h"
#include "veltro/desktop/dispatcher.h"
#include "veltro/desktop/forwarder.h"
#include "veltro/desktop/page_assets.h"
#include "veltro/desktop/program_end.h"
#include "veltro/desktop/runtime.h"
#include "veltro/updater/lifetime.h"

namespace veltro::desktop {

namespace {

// The window layer's event emitter as the status forwarder's sink.
class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(webview::App app) : app_(std::move(app)) {}
  Result<void> emit(std::string_view event, const std::string& payload_json) override {
    return app_.emit(event, payload_json);
  }

 private:
  webview::App app_;
};

struct StartupWork {
  std::function<void()> work;
};

void* startup_thread_main(void* arg) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "veltro-config");
#endif
  static_cast<StartupWork*>(arg)->work();
  return nullptr;
}

std::string target(std::string_view module) {
  return fmt::format("{}::{}", kLogTarget, module);
}

// What start-up threw, under the prefix. It runs in run()'s catch, where memory may have run out
// already: it copies no text, and nothing leaves it.
void print_startup_failure(const std::exception_ptr& thrown) noexcept {
  const char* text = kUnknownError.data();
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fputs(kRunFailedPrefix.data(), stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

}  // namespace

logging::Settings desktop_log_settings(const std::optional<std::string>& filter_variable,
                                       const std::optional<std::string>& no_color) {
  return logging::Settings{logging::choose_filter(filter_variable, kDefaultLogDirectives),
                           logging::colour_from_no_color(no_color)};
}

Result<void> run_on_startup_thread(const std::function<void()>& work) {
  // std::thread cannot choose its stack size; the configuration's constant tables are built on
  // the stack by some compilers, so it gets the same 8 MiB on every platform.
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr); err != 0) {
    return fail("unable to create thread with 8MiB stack: {}", std::strerror(err));
  }
  StartupWork startup{work};
  pthread_t thread;
  int err = pthread_attr_setstacksize(&attr, kStartupStackSize);
  if (err == 0) err = pthread_create(&thread, &attr, &startup_thread_main, &startup);
  pthread_attr_destroy(&attr);
  if (err != 0) return fail("unable to create thread with 8MiB stack: {}", std::strerror(err));
  pthread_join(thread, nullptr);
  return {};
}

std::vector<webview::Plugin> program_plugins() {
  std::vector<webview::Plugin> plugins;
  plugins.push_back(webview::shell_plugin());
  plugins.push_back(webview::dialog_plugin());
  plugins.push_back(webview::updater_plugin(program_updater_commands(program_update_services())));
  return plugins;
}

namespace {

int run_program(const RunOptions& options) {
  // The application state: one copy managed by the framework, one owned by the setup hook.
  AppState state = init_app_state();

  // The application's builder: the plugins in this order, the managed state, the setup hook and
  // the command handler.
  webview::Builder builder;
  for (auto& plugin : program_plugins()) builder.plugin(std::move(plugin));
  builder.manage(std::make_shared<AppState>(state))
      .setup(
          [hook_state = std::optional<AppState>(state)](webview::App& app) mutable -> Result<void> {
            // The runtime starts here, on first use; a system that cannot give it its threads
            // fails start-up instead of aborting later.
            auto runtime = process_runtime();
            if (!runtime) return std::unexpected(std::move(runtime.error()));
            // The receiver starts at the current version; the forwarder sends the current record
            // once and then every change, for the rest of the program's life.
            if (hook_state) {
              start_status_forwarder(*hook_state, std::make_shared<AppEventSink>(app),
                                     (*runtime)->executor());
            }
            // The hook's copy goes now; the managed copy lives as long as the application.
            hook_state.reset();
            return {};
          })
      .on_command(&invoke_dispatch)
      // The window layer's warnings join the program's log, under its filter.
      .on_warning(
          [](std::string_view text) { log_event(logging::Level::warn, kWindowLogTarget, text); })
      // Automation off also keeps WebKit's remote inspector closed: the window layer removes
      // the inspector variables from the environment before WebKit starts.
      .automation(options.automation);

  // The configuration: the page table and the application configuration, on the start-up
  // thread. Nothing may escape that thread's function, whatever it throws: it would end the
  // process in std::terminate.
  std::optional<Result<AppContext>> built;
  auto thread = run_on_startup_thread([&] {
    try {
      built.emplace(app_context(PageAssetTable(embedded_page())));
    } catch (...) {
      try {
        built.emplace(fail("{}", thrown_text(std::current_exception())));
      } catch (...) {
        // No memory left for the text either: the configuration stays missing, which the main
        // thread reports.
      }
    }
  });
  if (!thread) {
    fmt::print(stderr, "{}{}\n", kRunFailedPrefix, thread.error().chain());
    return kExitStartupFailure;
  }
  if (!built || !*built) {
    fmt::print(stderr, "{}creating the application configuration failed: {}\n", kRunFailedPrefix,
               built ? (*built).error().chain() : "the start-up thread ended early");
    return kExitStartupFailure;
  }

  // The application and its event loop: the window, then the setup hook, until the window
  // closes.
  auto ran = builder.run(std::move((*built)->config));
  if (!ran) {
    fmt::print(stderr, "{}{}\n", kRunFailedPrefix, ran.error().chain());
  } else {
    try {
      log_event(logging::Level::info, target("entry"), "window closed");
    } catch (...) {
      // The window has closed normally; a line that cannot be written changes nothing of that.
    }
  }
  // The sessions and the forwarder end with the runtime: no disconnect is sent on close. A run
  // that failed before the setup hook never started the runtime, and starts none now. Update work
  // is stopped and waited for: no thread of ours may still run when main returns.
  return end_program(ran ? 0 : kExitStartupFailure);
}

}  // namespace

int run(const RunOptions& options) {
  try {
    // Logging; a destination installed already (a second run in one process) stays.
    (void)install_logging(desktop_log_settings(read_environment(logging::kFilterVariable),
                                               read_environment("NO_COLOR")));
    log_event(
        logging::Level::info, target("entry"), "starting",
        {{"version", std::string(kVersion)}, {"automation", options.automation ? "on" : "off"}});
    // The updater's HTTP client, while this is the only thread: libcurl's global set-up is not
    // safe beside other threads. Should it fail, updates fail with it and nothing else does.
    if (auto http = updater::set_up_http(); !http) {
      log_event(logging::Level::warn, target("entry"), http.error().chain());
    }
    return run_program(options);
  } catch (...) {
    // Whatever start-up step threw (the logging, an allocation, a thread, something that is no
    // std::exception), it ends as a start-up failure.
    print_startup_failure(std::current_exception());
    return end_program(kExitStartupFailure);
  }
}

RunOptions run_options(int argc, const char* const* argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return options;
}

int desktop_main(int argc, char** argv) {
  return run(run_options(argc, argv));
}

}  // namespace veltro::desktop
