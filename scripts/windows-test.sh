#!/usr/bin/env bash
# The Windows stage: cross-builds every library, program and test for 64-bit Windows with MinGW-w64
# and runs the tests with CTest under Wine, in a fresh Wine prefix that is thrown away afterwards.
#   scripts/windows-test.sh [build-dir [cmake options...]]    (default: build-windows in the clone)
# Needs what `scripts/setup.sh --windows` installs: the cross compiler, Wine, and the cross-built
# Botan and GoogleTest (built here too when their cache lacks them).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build-windows}
shift || true
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

for tool in $triple-g++-posix $triple-gcc-posix; do
  command -v "$tool" >/dev/null || { echo "windows-test: $tool missing: run scripts/setup.sh --windows" >&2; exit 1; }
done
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null; then wine=$(command -v "$candidate"); break; fi
done
wineserver=""
for candidate in wineserver64 /usr/lib/wine/wineserver64 wineserver; do
  if command -v "$candidate" >/dev/null; then wineserver=$(command -v "$candidate"); break; fi
done
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "windows-test: Wine missing: run scripts/setup.sh --windows" >&2
  exit 1
fi

bash "$here/scripts/build-botan.sh" mingw
bash "$here/scripts/build-googletest.sh" mingw

# -O1 without debug information, assertions on: this stage checks that the code builds and works
# on Windows, and half the compile time of -O2 -g keeps it within the CI budget.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$here/scripts/wine/run.sh" -DVELTRO_BENCH=OFF -DVELTRO_FUZZ=OFF "$@"
cmake --build "$build" -j "$jobs"

# A fresh prefix for every run; one persistent server for all test programs, stopped at the end.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/veltro-wine.XXXXXX")
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
export VELTRO_WINE="$wine"                  # for scripts/wine/run.sh, the emulator CTest uses
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wine" winecfg /v win10 >/dev/null 2>&1 || true  # Wine 8 presents itself as Windows 7 otherwise
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
# One server for all test programs, so that each starts in a fraction of a second, and Wine's own
# background processes started now, with nothing of the tests' output open.
"$wineserver" -p
"$wine" cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
system32="$WINEPREFIX/drive_c/windows/system32"
if [ ! -d "$system32" ]; then
  echo "windows-test: Wine could not set up the prefix $WINEPREFIX" >&2
  exit 1
fi

# Windows 10 and later ship bcryptprimitives.dll with ProcessPrng, the program's random source;
# Wine 8.0 does not. The prefix gets a small stand-in of our own (never shipped).
if [ ! -e "$system32/bcryptprimitives.dll" ]; then
  $triple-gcc-posix -std=c11 -O2 -Wall -Wextra -Werror -shared -static-libgcc \
    -o "$system32/bcryptprimitives.dll" "$here/scripts/wine/bcryptprimitives.c" -lbcrypt
fi

# Among them veltro_desktop_resources_test: the desktop program's resource script compiled by
# windres and read back (the program itself needs WebView2 and is not linked here).
ctest --test-dir "$build" --output-on-failure -j "$jobs"
