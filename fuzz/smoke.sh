#!/usr/bin/env bash
# Builds every fuzz target with clang-14 (libFuzzer, ASan, UBSan, coverage of the code under test)
# in the directory given as $1 and runs each from its seed corpus for FUZZ_SECONDS (15), two at a
# time (FUZZ_PARALLEL), so that the whole stage stays within about two and a half minutes on two
# cores. Any crash, sanitizer report or failed check ends the script with a non-zero status.
#   fuzz/smoke.sh /tmp/veltro-fuzz                              # CI smoke run
#   FUZZ_SECONDS=3600 FUZZ_PARALLEL=4 fuzz/smoke.sh /tmp/f      # a longer run by hand
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$1
seconds=${FUZZ_SECONDS:-15}
parallel=${FUZZ_PARALLEL:-2}

# The targets: <fuzzer> <corpus folder under corpus/> <dictionary>. Each line queues one; they are
# built together, then run.
targets=()
run() {
  targets+=("$1 $2 $3")
}
run json_reader_fuzzer json_reader json.dict
run helper_request_fuzzer helper_request helper_request.dict
run tunnel_server_hello_fuzzer tunnel_server_hello tunnel_server_hello.dict
run tunnel_session_config_fuzzer tunnel_session_config tunnel_session_config.dict
run tunnel_open_packet_fuzzer tunnel_open_packet tunnel_open_packet.dict
run page_call_fuzzer page_call page_call.dict
run release_description_fuzzer release_description release_description.dict
run minisign_fuzzer minisign minisign.dict

# Only the folders the fuzzers read: configuring the whole tree (the window, the program) would
# cost time and pull in nothing they need.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELTRO_FUZZ=ON -DVELTRO_BENCH=OFF -DVELTRO_TESTS=OFF \
  -DVELTRO_ONLY="lib/base;lib/json;lib/crypto;lib/tunnel;lib/update;lib/updater;fuzz"
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
cmake --build "$build" ${JOBS:+-j "$JOBS"} --target "${names[@]}"

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzz_one() {  # <fuzzer> <corpus folder> <dictionary>
  mkdir -p "$work/$2"
  local rc=0
  "$build/fuzz/$1" "$work/$2" "$here/corpus/$2" \
    -dict="$here/$3" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -artifact_prefix="$build/fuzz/$1-" -print_final_stats=1 >"$work/$1.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$1.rc"
}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  # shellcheck disable=SC2086  # the entry is three words
  fuzz_one $t &
done
wait

# Each target's coverage when its seeds were read and at the end, and its runs; the end of a failed
# target's log (the report of what broke).
failed=0
for name in "${names[@]}"; do
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
  if [ "$rc" != 0 ]; then
    failed=1
    echo "==== $name FAILED (status $rc); artifacts in $build/fuzz/$name-*"
    tail -n 100 "$work/$name.log"
    continue
  fi
  echo "==== $name"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$work/$name.log" || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$name.log" || true
done
exit "$failed"
