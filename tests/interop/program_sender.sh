#!/usr/bin/env bash
# The whole program as the sender of an interop case: Lumavex on a private 1920x1080 Xvfb whose
# background is a known picture, with a private PulseAudio, loopback switched on and a 1 kHz
# tone of amplitude 0.25 playing, from an empty settings file. Runs until it is stopped (TERM),
# then prints one line for the case to check:
#   program: N connections closed for bad input; N lines logged
#
#   program_sender.sh BIN_DIR [2160p30]
#
# With 2160p30 the screen is 3840x2160 and the settings file chooses "3840x2160 30p" as the
# output's format (the benchmarks use it); by default the program's first start chooses
# "1920x1080 60p".
#
# For the picture check it leaves in $LUMAVEX_INTEROP_WORK (the case's folder): screen.png, the
# screen as X has it, and window.txt, the program's window as "X Y WIDTH HEIGHT", which the
# check leaves out because the live preview in it never holds still.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: program_sender.sh BIN_DIR [2160p30]}" && pwd)
case ${2:-1080p60} in
  1080p60) size=1920x1080 format_index="" ;;
  # The format's index in the program's list, as bench_ndi_program.sh chooses it.
  2160p30) size=3840x2160 format_index=9 ;;
  *) echo "program_sender: the format is 1080p60 or 2160p30, not $2" >&2; exit 1 ;;
esac
out=${LUMAVEX_INTEROP_WORK:?program_sender.sh runs inside an interop case}
for f in lumavex liblumavex-engine.so; do
  [ -e "$bin/$f" ] || { echo "program_sender: $bin/$f is missing; build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/lumavex-program-sender.XXXXXX)
chmod 700 "$work"
pids=()
report() {
  stop_pids "${pids[@]}"
  local closed lines
  closed=$(grep -c '^ndi: closing connection' "$work/program.log" || true)
  lines=$(grep -c '' "$work/program.log" || true)
  echo "program: $closed connections closed for bad input; $lines lines logged"
  grep -m 5 '' "$work/program.log" | sed 's/^/program log: /' >&2 || true
  rm -rf "$work"
  exit 0
}
# Whatever way it ends before it runs (a step failing, a stop while starting), nothing it started
# is left behind; once the program runs, a stop gives the report.
give_up() {
  stop_pids "${pids[@]}"
  rm -rf "$work"
}
trap give_up EXIT
trap 'exit 143' TERM INT

. "$here/../support/stand_ins.sh"
start_xvfb "$work" "$size"
pids+=("$xvfb_pid")
start_pulseaudio "$work"
pids+=("$pulse_pid")

# Colour everywhere, changing as slowly as on a desktop (a pixel's own colour is what 4:2:2
# cannot keep), with text and thin lines for detail; the seed makes it the same in every run.
convert -seed 7 -size 1920x1080 plasma:fractal -blur 0x3 -font DejaVu-Sans -pointsize 28 \
  -fill black -annotate +40+60 "Lumavex interop: the quick brown fox jumps over the lazy dog" \
  -fill white -annotate +40+1040 "White text on colour, 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ" \
  -stroke black -strokewidth 1 -draw "line 0,200 1919,260" -draw "line 100,0 160,1079" \
  -resize "$size!" "$work/background.png"
# display sets the root window's background and leaves with status 1 for want of a window of
# its own; the screenshot below is what the picture is checked against, so that is enough.
display -window root "$work/background.png" || true

if [ -n "$format_index" ]; then
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\r\n"VideoFormatCH1"="%s"\r\n' \
    "$format_index" > "$work/registry.reg"
else
  : > "$work/registry.reg"
fi
chmod 600 "$work/registry.reg"
# Announcing is for the discovery cases; this one connects by address, and a client of the
# machine's system bus would announce outside the test's namespace.
LUMAVEX_REGISTRY=$work/registry.reg LUMAVEX_ENGINE_MODULE=$bin/liblumavex-engine.so \
  LUMAVEX_NDI_PUBLISH=0 QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work \
  "$bin/lumavex" > "$work/program.log" 2>&1 &
pids+=($!)
trap report TERM INT

window=""
for _ in $(seq 200); do
  window=$(xdotool search --onlyvisible --name '^LUMAVEX-2021 ' 2> /dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || { echo "program_sender: the program's window did not appear" >&2; cat "$work/program.log" >&2; exit 1; }
# "Audio LoopBack", then a tone to the default output, which the loopback carries to NDI.
xdotool mousemove --window "$window" 22 281 click 1
sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 3600 sine 1000 vol 0.25 2> /dev/null |
  pacat --format=s16le --rate=48000 --channels=2 &
pids+=($!)

eval "$(xdotool getwindowgeometry --shell "$window")"
echo "$X $Y $WIDTH $HEIGHT" > "$out/window.txt"
import -window root "$out/screen.png"
echo "program_sender: running on $DISPLAY, window at $X,$Y ${WIDTH}x$HEIGHT"
while true; do sleep 1; done
