#!/usr/bin/env bash
# The picture that lumavex-receive saved from official_send against the bars it sends: 1920x1080,
# eight bars of 240 pixels, from the left white, yellow, cyan, green, magenta, red, blue, black.
# Each bar's middle pixel must be within TOLERANCE (default 16) of its colour on every channel.
#
#   bars_picture_check.sh FILE.png [TOLERANCE]
set -euo pipefail
picture=$1
tolerance=${2:-16}
size=$(identify -format '%wx%h' "$picture")
[ "$size" = 1920x1080 ] || { echo "bars_picture_check: the picture is $size, not 1920x1080" >&2; exit 1; }
bars=("255 255 255" "255 255 0" "0 255 255" "0 255 0" "255 0 255" "255 0 0" "0 0 255" "0 0 0")
# Row 540, at each bar's middle column, as "R G B" a line.
columns=""
for i in "${!bars[@]}"; do columns+=" $((240 * i + 120))"; done
got=$(for x in $columns; do
  convert "$picture" -crop "1x1+$x+540" +repage -depth 8 rgb:- | od -An -tu1 | xargs
done)
failures=0
i=0
while read -r r g b; do
  read -r wr wg wb <<< "${bars[i]}"
  ok=1
  for pair in "$r $wr" "$g $wg" "$b $wb"; do
    read -r have want <<< "$pair"
    [ $((have > want ? have - want : want - have)) -le "$tolerance" ] || ok=0
  done
  [ $ok = 1 ] || { echo "bars_picture_check: bar $i is $r,$g,$b, not $wr,$wg,$wb" >&2; failures=$((failures + 1)); }
  i=$((i + 1))
done <<< "$got"
echo "picture size=$size bars: $(tr '\n' ';' <<< "$got")"
[ $failures = 0 ]
