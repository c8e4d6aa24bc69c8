#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: each step checks first.
#   scripts/setup.sh            native toolchain, Botan, page tooling
#   scripts/setup.sh --windows  also the MinGW cross toolchain, Wine and a cross-built Botan
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
want_windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) want_windows=1 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

apt_packages=(
  build-essential cmake ninja-build pkg-config python3 dpkg-dev ca-certificates xz-utils
  libfmt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libasio-dev
  clang-14 libclang-rt-14-dev clang-format
  chromium
  # the desktop window (WebKitGTK), its WebDriver and a virtual display for tests and `make run`
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver xvfb xauth
  # the embedded page's compression, logging, the updater's HTTPS client and its test server
  libbrotli-dev libspdlog-dev libcurl4-openssl-dev libcpp-httplib-dev minisign
)
if [ "$want_windows" = 1 ]; then
  apt_packages+=(g++-mingw-w64-x86-64-posix wine64)
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Botan 3.7.1 is only in trixie: take its source package, never its binaries.
trixie_src=/etc/apt/sources.list.d/veltro-trixie-src.sources
if [ ! -f "$trixie_src" ]; then
  "${sudo_cmd[@]}" tee "$trixie_src" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends -t bookworm "${missing[@]}"
fi

"$here/scripts/build-botan.sh" native
if [ "$want_windows" = 1 ]; then
  "$here/scripts/build-botan.sh" mingw
  "$here/scripts/build-googletest.sh" mingw
fi
