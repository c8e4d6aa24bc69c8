// Runs a fuzz target without libFuzzer: every file named on the command line, then the target's
// seeds and a fixed number of deterministic mutations of them (bit flips, cuts, insertions, count
// fields set to huge values). A quick smoke run for CI; real fuzzing uses the libFuzzer build.
// --write-seeds writes the seeds as files, the start of the target's corpus in the tree (the
// binary formats' seeds are made by the encoders, never by hand).
//   <target>_replay [--mutations N] [FILE...]
//   <target>_replay --write-seeds DIR
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "fuzz_target.h"

namespace {

using veltro::Bytes;

void run(const Bytes& input) {
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // cut the tail
        b.resize(pick(b.size() + 1));
        break;
      case 2:  // insert random bytes
        for (std::size_t i = 0, n = 1 + pick(16); i < n; ++i) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
        }
        break;
      case 3: {  // overwrite eight bytes with a huge little-endian count
        if (b.size() < 8) break;
        const std::size_t at = pick(b.size() - 7);
        const std::uint64_t huge =
            (rng() % 2) ? ~std::uint64_t{0} : (std::uint64_t{1} << (rng() % 64));
        for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(huge >> (8 * i));
        break;
      }
      case 4:  // set one byte to an edge value
        if (!b.empty()) {
          static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xC0, 0xED, 0xF4, 0xFF};
          b[pick(b.size())] = kEdges[rng() % std::size(kEdges)];
        }
        break;
      default:  // duplicate a slice
        if (!b.empty()) {
          const std::size_t from = pick(b.size());
          const std::size_t len = 1 + pick(std::min<std::size_t>(64, b.size() - from));
          Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                      b.begin() + static_cast<std::ptrdiff_t>(from + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), slice.begin(),
                   slice.end());
        }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mutations = 20'000;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--write-seeds" && i + 1 < argc) {
      const std::string dir = argv[++i];
      const std::vector<Bytes> seeds = veltro::fuzz::seeds();
      for (std::size_t n = 0; n < seeds.size(); ++n) {
        const std::string path = dir + "/seed-" + std::to_string(n);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[n].data()),
                  static_cast<std::streamsize>(seeds[n].size()));
        if (!out) {
          std::fprintf(stderr, "cannot write %s\n", path.c_str());
          return 2;
        }
      }
      return 0;
    }
    if (std::string_view(argv[i]) == "--mutations" && i + 1 < argc) {
      mutations = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    run(Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  const std::vector<Bytes> seeds = veltro::fuzz::seeds();
  std::mt19937_64 rng(0x7665'6c74'726f);  // fixed: every run checks the same inputs
  run({});
  for (const auto& s : seeds) run(s);
  for (std::size_t i = 0; i < mutations; ++i) run(mutate(seeds[i % seeds.size()], rng));
  std::printf("%zu inputs ok\n", mutations + seeds.size() + 1);
  return 0;
}
