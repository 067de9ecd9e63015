#!/usr/bin/env bash
# The picture the official receiver saved against the screen that program_sender.sh left in this
# folder (screen.png, window.txt), leaving out the program's own window: PSNR of at least
# MIN_DB (default 40) dB.
#
#   program_picture_check.sh FILE.ppm [MIN_DB]
set -euo pipefail
picture=$1
min_db=${2:-40}
[ -f screen.png ] && [ -f window.txt ] || { echo "program_picture_check: no screen.png or window.txt here" >&2; exit 1; }
read -r x y w h < window.txt
# A margin around the window, for the frame and the chroma filters' reach.
cover="rectangle $((x - 8)),$((y - 8)) $((x + w + 8)),$((y + h + 8))"
size=$(identify -format '%wx%h' "$picture")
[ "$size" = 1920x1080 ] || { echo "program_picture_check: the picture is $size, not 1920x1080" >&2; exit 1; }
convert "$picture" -fill black -draw "$cover" received.png
convert screen.png -fill black -draw "$cover" expected.png
psnr=$(compare -metric PSNR received.png expected.png null: 2>&1 || true)
echo "picture size=$size psnr_db=$psnr (the program's window left out)"
awk -v p="$psnr" -v m="$min_db" 'BEGIN { exit !(p == "inf" || p + 0 >= m) }' || {
  echo "program_picture_check: PSNR $psnr dB is below $min_db dB" >&2
  exit 1
}
