// A child program for the step-runner tests, installed into a test's directory under several
// names. What it does depends on the name it was started under:
//   echoargs   writes each argument as "[arg]" on its own line to <dir>/args
//   readstdin  reads its standard input to the end and writes the byte count to <dir>/stdin
//   flood      writes 1 MiB to each output stream, interleaved, then "tail" to standard error,
//              and exits with 5
//   any other  reads <dir>/<name>.txt when it exists: the first line is the exit code (decimal, or
//              hexadecimal after "0x"), the second goes to standard output, the rest to standard
//              error; without the file it exits with 0
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void exit_with(std::uint32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  ExitProcess(code);
#else
  std::exit(static_cast<int>(code & 0xFF));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::absolute(fs::path(argv[0]));
  const fs::path dir = self.parent_path();
  const std::string name = self.stem().string();
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif

  if (name == "echoargs") {
    {
      std::ofstream out(dir / "args", std::ios::binary);
      for (int i = 1; i < argc; ++i) out << '[' << argv[i] << "]\n";
    }
    exit_with(0);
  }
  if (name == "readstdin") {
    std::size_t count = 0;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) count += got;
    std::ofstream(dir / "stdin", std::ios::binary) << count;  // a temporary: closed here
    exit_with(0);
  }
  if (name == "flood") {
    std::string block(16384, 'x');
    for (int i = 0; i < 64; ++i) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fflush(stdout);
      std::fwrite(block.data(), 1, block.size(), stderr);
      std::fflush(stderr);
    }
    std::fputs("tail", stderr);
    exit_with(5);
  }
  std::ifstream behaviour(dir / (name + ".txt"), std::ios::binary);
  if (!behaviour) exit_with(0);
  std::string first;
  std::string out;
  std::getline(behaviour, first);
  std::getline(behaviour, out);
  std::fputs(out.c_str(), stdout);
  std::ostringstream rest;
  rest << behaviour.rdbuf();
  std::fputs(rest.str().c_str(), stderr);
  exit_with(static_cast<std::uint32_t>(std::stoul(first, nullptr, 0)));
}
