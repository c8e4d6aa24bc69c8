// Runs a program through the system's command interpreter with standard input from a text and
// collects its exit code, standard output and standard error. Paths must not hold blanks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace veltro::helper::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path fresh_temp_dir(const std::string& stem) {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() /
             (stem + "-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

// `command` is the program and its arguments as the interpreter reads them; `prefix` goes before
// it (environment settings on POSIX).
inline ProgramRun run_program(const std::string& command, const std::string& input = {},
                              const std::string& prefix = {}) {
  auto dir = fresh_temp_dir("veltro-run");
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  std::string line = prefix + command + " <" + (dir / "in").string() + " >" +
                     (dir / "out").string() + " 2>" + (dir / "err").string();
  int status = std::system(line.c_str());
  ProgramRun run;
#ifdef _WIN32
  run.exit_code = status;
#else
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  run.out = read_file(dir / "out");
  run.err = read_file(dir / "err");
#ifdef _WIN32
  // Text-mode output: compare lines as written, without the carriage returns.
  for (auto* text : {&run.out, &run.err}) std::erase(*text, '\r');
#endif
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

}  // namespace veltro::helper::testing
