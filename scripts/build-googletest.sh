#!/usr/bin/env bash
# Cross-builds GoogleTest and GoogleMock for Windows from the sources that Debian's googletest
# package installs (/usr/src/googletest), into a cache outside the clone. The native build uses
# Debian's libgtest-dev and libgmock-dev instead. The cache key is the package version and the
# toolchain file, so either changing rebuilds.
#   build-googletest.sh mingw            builds when the cache lacks it
#   build-googletest.sh --prefix mingw   prints the install prefix
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VELTRO_CACHE:-$HOME/.cache/veltro}
src=/usr/src/googletest
toolchain="$here/cmake/toolchain-mingw64.cmake"

print_only=0
if [ "${1:-}" = "--prefix" ]; then print_only=1; shift; fi
target=${1:-mingw}
if [ "$target" != mingw ]; then
  echo "build-googletest: only the mingw target is built here (native uses Debian's packages)" >&2
  exit 2
fi

version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)
key=$(printf '%s|%s|%s' "$version" "$target" "$(cat "$toolchain")" | sha256sum | cut -c1-12)
prefix="$cache/googletest-$target-$key"
if [ "$print_only" = 1 ]; then echo "$prefix"; exit 0; fi
if [ -f "$prefix/.complete" ]; then exit 0; fi
if [ ! -f "$src/CMakeLists.txt" ]; then
  echo "build-googletest: $src is missing: install Debian's googletest package (scripts/setup.sh)" >&2
  exit 1
fi

build="$cache/build-googletest-$target-$key"
rm -rf "$build" "$prefix"
mkdir -p "$build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >"$build/configure.log" 2>&1 || { tail -30 "$build/configure.log"; exit 1; }
cmake --build "$build" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
cmake --install "$build" >"$build/install.log" 2>&1 || { tail -30 "$build/install.log"; exit 1; }
touch "$prefix/.complete"
