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

# Starts the test gateway and waits until it has written its port (or has ended).
launch_gateway() {
  port_file=$(mktemp)
  "$gateway_bin" --port-file "$port_file" "$@" &
  gw=$!
  for _ in $(seq 600); do
    [ -s "$port_file" ] && return 0
    kill -0 "$gw" 2>/dev/null || break
    sleep 0.1
  done
  echo "the test gateway did not start" >&2
  return 1
}

start_gateway() {
  [ -x "$gateway_bin" ] || return 0
  if launch_gateway >/dev/null; then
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
  launch_gateway
  "$build/services/gateway/gateway_probe" "127.0.0.1:$(cat "$port_file")" --profile ULTRA --mode hybrid --keepalives 3 --interval-ms 200
  exit 0
fi
echo "No desktop program in $build: it is built only where WebKitGTK 4.1 (libwebkit2gtk-4.1-dev) is" >&2
echo "installed and the page has been built (apps/console/dist). \`make run\` installs both, builds" >&2
echo "the page and the program, and starts it." >&2
exit 1
