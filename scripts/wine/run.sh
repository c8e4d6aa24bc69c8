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
"${norandom[@]}" "$wine" "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit "$status"
