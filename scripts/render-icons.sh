#!/usr/bin/env bash
# Renders the application icon's PNG sizes from packaging/icons/kestrive.svg.
# The PNGs are checked in, so building needs no SVG renderer; run this after
# changing the artwork (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../packaging/icons"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" kestrive.svg -o "kestrive-$size.png"
done
