// Shared shape of the fuzz targets: each defines LLVMFuzzerTestOneInput and a few valid
// seed inputs. Built with libFuzzer when the toolchain has it, and always as a replay program
// that runs the seeds and deterministic mutations of them (see replay_main.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "veltro/base/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace veltro::fuzz {

// Valid inputs the mutations start from.
std::vector<Bytes> seeds();

// A text seed as the bytes the target reads.
inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A broken invariant is a finding: report and abort so that the fuzzer keeps the input.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace veltro::fuzz
