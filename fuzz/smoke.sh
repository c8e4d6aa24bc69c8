#!/usr/bin/env bash
# Builds the JSON reader fuzzer, the helper's request reader fuzzer and the minisign readers'
# fuzzer with clang-14 (libFuzzer, ASan, UBSan) in the directory given as $1 and runs each for
# about a minute from its seed corpus.
# Any crash, sanitizer report or failed check ends the script with a non-zero status.
#   fuzz/smoke.sh /tmp/veltro-fuzz          # CI smoke run
#   FUZZ_SECONDS=3600 fuzz/smoke.sh /tmp/f  # a longer run by hand
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$1
seconds=${FUZZ_SECONDS:-60}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELTRO_FUZZ=ON -DVELTRO_BENCH=OFF
cmake --build "$build" --target json_reader_fuzzer helper_request_fuzzer minisign_fuzzer

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run() {  # <fuzzer> <corpus folder> <dictionary>
  mkdir -p "$work/$2"
  "$build/fuzz/$1" "$work/$2" "$here/corpus/$2" \
    -dict="$here/$3" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -artifact_prefix="$build/fuzz/$1-" -print_final_stats=1
}
run json_reader_fuzzer json_reader json.dict
run helper_request_fuzzer helper_request helper_request.dict
run minisign_fuzzer minisign minisign.dict
