#!/usr/bin/env bash
# Regenerates the program's icon set from the page's icon. Run by hand when the icon changes and
# commit the results: the build only reads them (rsvg-convert from librsvg2-bin, icotool from
# icoutils).
#   apps/desktop/app/icons/generate.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
svg="$here/../../../console/public/veltro-icon.svg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 256 128 64 48 32 16; do
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio --format png \
    --output "$tmp/$size.png" "$svg"
done
cp "$tmp/32.png" "$here/32x32.png"
cp "$tmp/128.png" "$here/128x128.png"
rsvg-convert --width 256 --height 256 --keep-aspect-ratio --format png \
  --output "$here/128x128@2x.png" "$svg"
# Six 32-bit images, largest first; the 256-pixel one stays PNG-compressed inside the .ico
# (Windows Vista and later read it so; a raw 256x256 bitmap would be 256 KiB).
icotool --create --output "$here/icon.ico" \
  --raw="$tmp/256.png" "$tmp/128.png" "$tmp/64.png" "$tmp/48.png" "$tmp/32.png" "$tmp/16.png"
