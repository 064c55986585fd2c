#!/usr/bin/env bash
# Draws icons/icon.png (512 x 512 RGBA): a display with a bell, flat and bold so
# that it still reads at 16 px, then scales it into icons/hicolor/SIZE/ for the
# icon theme. Needs ImageMagick; the PNGs are committed, so the build itself
# does not.
#   tools/make_icon.sh            draw icon.png and scale it
#   tools/make_icon.sh --scaled   only scale the committed icon.png
set -euo pipefail
icons=$(cd "$(dirname "$0")/../icons" && pwd)
sizes=(16 32 48 64 128 256)

draw_icon() {
  convert -size 512x512 xc:none \
    -fill '#3b82f6' -draw 'roundrectangle 24,56 488,384 44,44' \
    -fill '#0f1b2c' -draw 'roundrectangle 60,92 452,348 20,20' \
    -fill '#3b82f6' -draw 'polygon 214,384 298,384 318,448 194,448' \
    -fill '#3b82f6' -draw 'roundrectangle 140,436 372,472 18,18' \
    -fill '#fbbf24' -draw 'path "M 256,118 C 206,118 182,158 182,204 L 182,262 L 158,292 L 354,292 L 330,262 L 330,204 C 330,158 306,118 256,118 Z"' \
    -fill '#fbbf24' -draw 'circle 256,312 256,334' \
    -fill '#fbbf24' -draw 'circle 256,116 256,132' \
    -depth 8 -define png:color-type=6 "$icons/icon.png"
}

# -strip and no date chunks keep the files the same from run to run.
scale_icons() {
  local size
  for size in "${sizes[@]}"; do
    mkdir -p "$icons/hicolor/$size"
    convert "$icons/icon.png" -filter Lanczos -resize "${size}x${size}" -strip \
      -define png:exclude-chunks=date,time -depth 8 -define png:color-type=6 \
      "$icons/hicolor/$size/kolvane-panel.png"
  done
}

[[ ${1:-} == --scaled ]] || draw_icon
scale_icons
