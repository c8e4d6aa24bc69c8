// The program's update roads in a process of their own, for the tests that end the process while
// an update command runs: it starts update_apply or the updater plugin's download_and_install
// against the given server and, once its standard input closes, ends as the desktop program ends
// when its window has closed (end_program, then main returns). The command's answer, should one
// come first, goes to standard output, and so does the program's log (warnings only).
//
// veltro_update_exit_probe apply|plugin SETTINGS_JSON RELEASE_KEY_HEX MANIFEST_FILE
//                          [--ca-file PEM] [--end-bound-ms N] [--timeouts-ms N]
//                          [--stubborn-thread 1]
//
// --ca-file: the certificates the updater trusts (a test server's own); --end-bound-ms: how long
// the end waits for the update work (default: the program's); --timeouts-ms: the updater's check,
// stall and download time-outs (default: the program's); --stubborn-thread: one more update
// thread, which never ends, for the end's road when update work outlives its bound.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "veltro/desktop/log.h"
#include "veltro/desktop/program_end.h"
#include "veltro/desktop/runtime.h"
#include "veltro/desktop/update_seam.h"
#include "veltro/updater/lifetime.h"

namespace {

using veltro::desktop::UpdateHost;

class ProbeHost final : public UpdateHost {
 public:
  explicit ProbeHost(std::string settings) : settings_(std::move(settings)) {}
  std::optional<std::string> app_data_dir() const override { return "/probe/io.veltro.app"; }
  std::expected<std::string, std::string> updater_settings() const override { return settings_; }
  void end_after_install() const override {}

 private:
  std::string settings_;
};

void print_answer(const std::expected<std::string, std::string>& answer) {
  std::printf("%s: %s\n", answer ? "ok" : "error",
              answer ? answer->c_str() : answer.error().c_str());
  std::fflush(stdout);
}

// Parameters by value: the coroutine outlives the call that starts it.
asio::awaitable<void> apply(std::shared_ptr<const veltro::desktop::UpdateServices> services,
                            std::shared_ptr<UpdateHost> host, std::string manifest) {
  const auto answer = co_await services->update_apply(std::move(host), std::move(manifest));
  print_answer(answer);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the HTTP client's set-up before any other thread.
  (void)veltro::updater::set_up_http();
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s apply|plugin SETTINGS_JSON RELEASE_KEY_HEX MANIFEST_FILE "
                 "[--ca-file PEM] [--end-bound-ms N]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view road = argv[1];
  std::ifstream manifest_file(argv[4], std::ios::binary);
  std::string manifest((std::istreambuf_iterator<char>(manifest_file)),
                       std::istreambuf_iterator<char>());

  // The program's own settings, but plain http to a test server or its certificate trusted;
  // downloads go to the system's temporary folder (TMPDIR), as the program's do.
  veltro::updater::UpdaterOptions options;
  options.allow_loopback_http = true;
  std::chrono::milliseconds end_bound = veltro::desktop::kUpdateEndBound;
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string_view value = argv[i + 1];
    if (option == "--ca-file") {
      options.ca_file = std::string(value);
    } else if (option == "--end-bound-ms") {
      long long ms = 0;
      std::from_chars(value.data(), value.data() + value.size(), ms);
      end_bound = std::chrono::milliseconds(ms);
    } else if (option == "--timeouts-ms") {
      long long ms = 0;
      std::from_chars(value.data(), value.data() + value.size(), ms);
      options.check_timeout = options.stall_timeout = options.download_timeout =
          std::chrono::milliseconds(ms);
    } else if (option == "--stubborn-thread") {
      (void)veltro::updater::start_update_thread([] {
        std::mutex never;
        std::condition_variable woken;
        std::unique_lock lock(never);
        woken.wait(lock, [] { return false; });
      });
    }
  }
  veltro::desktop::install_logging(
      {veltro::logging::Filter::parse("warn").value(), /*colour=*/false});

  const std::shared_ptr<const veltro::desktop::UpdateServices> services =
      veltro::desktop::make_update_services(argv[3], options);
  const auto host = std::make_shared<ProbeHost>(argv[2]);

  if (road == "apply") {
    auto runtime = veltro::desktop::process_runtime();
    if (!runtime) {
      std::fprintf(stderr, "%s\n", runtime.error().chain().c_str());
      return 2;
    }
    asio::co_spawn((*runtime)->executor(), apply(services, host, manifest), asio::detached);
  } else if (road == "plugin") {
    services->updater_plugin_command("download_and_install", host, &print_answer);
  } else {
    std::fprintf(stderr, "unknown road %s\n", argv[1]);
    return 2;
  }

  // The window closes.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return veltro::desktop::end_program(0, end_bound);
}
