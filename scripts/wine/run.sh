#!/usr/bin/env bash
# CTest's emulator for the Windows stage: runs one Windows program under Wine and passes on its
# exit code. The program's output goes through a file, not CTest's pipe, because Wine may start
# helper processes (services, device hosts) that outlive the program: holding the pipe open, they
# would keep CTest waiting until its time-out.
set -uo pipefail
wine=${VELTRO_WINE:-$(command -v wine64 || command -v /usr/lib/wine/wine64 || command -v wine)}
out=$(mktemp "${TMPDIR:-/tmp}/veltro-wine-run.XXXXXX")
"$wine" "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit "$status"
