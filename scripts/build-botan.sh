#!/usr/bin/env bash
# Builds the static Botan 3.7.1 we link against, from Debian trixie's source package, into a cache
# outside the clone. The cache key is the module list and the target, so a changed list rebuilds.
#   build-botan.sh native|mingw      prints nothing but progress; the prefix is printed by --prefix
#   build-botan.sh --prefix native|mingw
set -euo pipefail

modules=ml_kem,ml_dsa,x25519,aes,aes_ni,aes_vperm,aes_vaes,gcm,ghash_cpu,ghash_vperm,sha2_32,sha2_32_x86,sha2_64,sha2_64_bmi2,keccak_perm_bmi2,hmac,hkdf,system_rng,siphash,chacha,chacha_simd32,chacha_avx2,ed25519,blake2
version=3.7.1
cache=${VELTRO_CACHE:-$HOME/.cache/veltro}

print_only=0
if [ "${1:-}" = "--prefix" ]; then print_only=1; shift; fi
target=${1:-native}
key=$(printf '%s|%s' "$modules" "$target" | sha256sum | cut -c1-12)
prefix="$cache/botan-$version-$target-$key"
if [ "$print_only" = 1 ]; then echo "$prefix"; exit 0; fi
if [ -f "$prefix/.complete" ]; then exit 0; fi

src_root="$cache/src"
src="$src_root/botan3-$version"
if [ ! -f "$src/configure.py" ]; then
  mkdir -p "$src_root"
  (cd "$src_root" && apt-get source --download-only botan3=3.7.1+dfsg-2 >/dev/null 2>&1 || apt-get source --download-only botan3)
  (cd "$src_root" && dpkg-source --no-check -x botan3_*.dsc "botan3-$version" >/dev/null)
fi

build="$cache/build-botan-$target-$key"
rm -rf "$build" "$prefix"
mkdir -p "$build"
cd "$src"
jobs=$(nproc)
extra=()
case "$target" in
  native) extra=(--cc=gcc --cpu=x86_64) ;;
  mingw) extra=(--os=mingw --cpu=x86_64 --cc=gcc --cc-bin=x86_64-w64-mingw32-g++-posix --ar-command=x86_64-w64-mingw32-ar --without-documentation) ;;
  *) echo "build-botan: unknown target $target" >&2; exit 2 ;;
esac
python3 configure.py --minimized-build --disable-shared-library --enable-modules="$modules" \
  --prefix="$prefix" --with-build-dir="$build" --without-documentation --build-targets=static \
  "${extra[@]}" >"$build/configure.log"
make -C "$src" -f "$build/Makefile" -j"$jobs" libs >"$build/make.log" 2>&1 || { tail -50 "$build/make.log"; exit 1; }
make -C "$src" -f "$build/Makefile" install >"$build/install.log" 2>&1 || { tail -50 "$build/install.log"; exit 1; }
touch "$prefix/.complete"
