#!/bin/sh
# Redraws the pictures in res/ from the SVG sources in this folder.
# Needs python3, rsvg-convert (librsvg2-bin), ImageMagick 6 and the
# DejaVu fonts (fonts-dejavu-core) for the name in logo-full.
set -eu
cd "$(dirname "$0")"
IM=/usr/bin/convert-im6.q16
OUT=..
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

python3 draw.py

png() { # name width height
  rsvg-convert -w "$2" -h "$3" "$1.svg" -o "$TMP/$1.png"
  # 8-bit RGBA: the bundled image loader cannot read 16-bit PNG.
  # Keep whichever row filter gives the smallest file.
  best=""
  for f in 0 1 2 3 4 5; do
    $IM "$TMP/$1.png" -strip -depth 8 -define png:compression-level=9 \
      -define png:compression-filter=$f -define png:compression-strategy=0 \
      -define png:exclude-chunks=date,time png32:"$TMP/$1-$f.png"
    if [ -z "$best" ] || [ "$(stat -c %s "$TMP/$1-$f.png")" -lt "$(stat -c %s "$best")" ]; then
      best="$TMP/$1-$f.png"
    fi
  done
  cp "$best" "$OUT/$1.png"
}

png logo-circle 2000 2000
png logo-full 1773 450
png logo-nocircle 2000 3016
png appicon-256x256 256 256
png kvn-znw 300 326
png kvn-znb 300 378
png kvn-zne 300 502
cp "$OUT/kvn-znb.png" "$OUT/kvnznb.png"
$IM "$OUT/appicon-256x256.png" -define icon:auto-resize=256,48,32,16 "$OUT/appicon-256x256.ico"
