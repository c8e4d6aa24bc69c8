#!/usr/bin/env bash
# Starts the program from a finished build folder.
set -euo pipefail
build=${1:-build}
if [ -x "$build/apps/desktop/app/veltro_desktop" ]; then
  exec "$build/apps/desktop/app/veltro_desktop"
fi
if [ -x "$build/tests/support/veltro_test_gateway" ] && [ -x "$build/services/gateway/gateway_probe" ]; then
  echo "The desktop window is not part of this build yet; running the tunnel engine against the"
  echo "bundled test gateway instead."
  port_file=$(mktemp)
  "$build/tests/support/veltro_test_gateway" --port-file "$port_file" &
  gw=$!
  trap 'kill $gw 2>/dev/null || true; rm -f "$port_file"' EXIT
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  "$build/services/gateway/gateway_probe" "127.0.0.1:$(cat "$port_file")" --profile ULTRA --mode hybrid --keepalives 3 --interval-ms 200
  exit 0
fi
echo "Nothing to run yet: the desktop program is not part of this build."
