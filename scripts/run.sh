#!/usr/bin/env bash
# Starts the desktop program from a finished build folder, with the bundled test gateway beside
# it. Without a display (DISPLAY unset) the window opens on a virtual display (Xvfb) and a
# screenshot of the loaded page is saved into the build folder.
#   scripts/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
program="$build/apps/desktop/app/veltro_desktop"
gateway_bin="$build/tests/support/veltro_test_gateway"

gw=""
cleanup() { if [ -n "$gw" ]; then kill "$gw" 2>/dev/null || true; fi; rm -f "${port_file:-}"; }
trap cleanup EXIT

start_gateway() {
  [ -x "$gateway_bin" ] || return 0
  port_file=$(mktemp)
  "$gateway_bin" --port-file "$port_file" >/dev/null &
  gw=$!
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  if [ -s "$port_file" ]; then
    echo "Test gateway (for tests only, not a real VPN) listening on 127.0.0.1:$(cat "$port_file")"
    echo "  enter it as the gateway endpoint and press Connect; leave the pin empty."
  fi
}

if [ -x "$program" ]; then
  start_gateway
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    python3 "$here/apps/desktop/app/tools/run_headless.py" --program "$program" \
      --screenshot "$build/veltro_desktop.png" --work-dir "$build/run-headless"
  else
    "$program"
  fi
  exit 0
fi
if [ -x "$gateway_bin" ] && [ -x "$build/services/gateway/gateway_probe" ]; then
  echo "The desktop window is not part of this build; running the tunnel engine against the"
  echo "bundled test gateway instead."
  port_file=$(mktemp)
  "$gateway_bin" --port-file "$port_file" &
  gw=$!
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  "$build/services/gateway/gateway_probe" "127.0.0.1:$(cat "$port_file")" --profile ULTRA --mode hybrid --keepalives 3 --interval-ms 200
  exit 0
fi
echo "Nothing to run yet: the desktop program is not part of this build."
