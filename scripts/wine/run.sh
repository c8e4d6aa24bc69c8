#!/usr/bin/env bash
# CTest's emulator for the Windows stage: runs one Windows program under Wine and passes on its
# exit code. The program's output goes through a file, not CTest's pipe, because Wine may start
# helper processes (services, device hosts) that outlive the program: holding the pipe open, they
# would keep CTest waiting until its time-out.
set -uo pipefail
wine=${VELTRO_WINE:-$(command -v wine64 || command -v /usr/lib/wine/wine64 || command -v wine)}
out=$(mktemp "${TMPDIR:-/tmp}/veltro-wine-run.XXXXXX")
# Without address space randomisation: with it, a new Wine process now and then cannot map its
# shared user data page ("failed to map the shared user data: c0000018") and a child process fails
# to start with "Internal error" (1359). The setting is inherited by every process Wine starts.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
# A program still running after this long is taken for hung: what it wrote so far is shown (CTest's
# own time-out would end this script before it could show anything), and it runs once more, since
# Wine itself has been seen to leave a test program hanging once in hundreds of runs on a loaded
# machine. A program that hangs again fails. The slowest program takes under two minutes loaded.
limit=${VELTRO_WINE_RUN_LIMIT:-400}
run_once() {
  timeout -k 10 "$limit" "${norandom[@]}" "$wine" "$@" >"$out" 2>&1 </dev/null
}
run_once "$@"
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  cat "$out"
  echo "wine/run.sh: $1 did not end within ${limit} s; running it once more" >&2
  run_once "$@"
  status=$?
fi
cat "$out"
rm -f "$out"
exit "$status"
