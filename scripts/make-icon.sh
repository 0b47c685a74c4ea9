#!/usr/bin/env bash
# Renders the launcher's default icon, src/app/icon/patcher.svg, into the multi-size
# src/app/icon/patcher.ico that the build embeds (16, 32, 48 and 256 pixels; the
# 256-pixel image stored as PNG, as Windows expects of that size). Run it after
# changing the drawing, and commit both files: the build itself needs neither tool.
# Needs rsvg-convert (librsvg2-bin) and icotool (icoutils), see scripts/install-deps.sh.
set -euo pipefail

icon_dir="$(cd "$(dirname "$0")/.." && pwd)/src/app/icon"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

images=()
for size in 16 32 48 256; do
    rsvg-convert -w "$size" -h "$size" -f png -o "$work/$size.png" "$icon_dir/patcher.svg"
    images+=("$work/$size.png")
done
# Bitmaps below 256 pixels (every Windows version reads those), the largest one compressed.
icotool -c -o "$icon_dir/patcher.ico" "${images[@]:0:3}" -r "$work/256.png"
icotool -l "$icon_dir/patcher.ico"
