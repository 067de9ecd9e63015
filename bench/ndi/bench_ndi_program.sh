#!/usr/bin/env bash
# The whole program's NDI output, as a receiver on the same machine sees it: Lumavex captures a
# private Xvfb (1920x1080) on which something moves, publishes it as " CORDALIS-Screen-Capture",
# and lumavex-receive takes 1080p60 over loopback. Then ffmpeg's x11grab with the SpeedHQ
# encoder does the same work on the same display for the same time, as the yardstick for CPU.
# Prints figures with the goals beside them and asserts nothing.
#
#   bench_ndi_program.sh --bin DIR [--seconds S] [--four-seconds S] [--rss-minutes M]
#                        [--source program|pattern] [--ffmpeg-q Q] [--receiver-nice N]
#                        [--logs DIR] [--format 1080p60|2160p30]
#
#   --bin DIR          where lumavex, liblumavex-engine.so, lumavex-receive,
#                      lumavex-send-pattern and bench_ndi_moving_picture are
#   --seconds S        one receiver for S seconds, and ffmpeg for as long (default 60)
#   --four-seconds S   four receivers for S seconds (default 30)
#   --rss-minutes M    then one receiver for M minutes more, with the program's RSS each minute
#                      (default 0: skipped; the goal is stated for 10)
#   --source pattern   measure lumavex-send-pattern under the same name instead of the program
#                      (the sender alone, without capture)
#   --ffmpeg-q Q       give ffmpeg a fixed quantiser (-q:v Q) instead of its default rate
#                      control, which settles near q=25 at 1080p60 while Lumavex's sender
#                      encodes at 2 unless a picture overruns its bit budget (about
#                      150 Mbit/s at 1080p60); -q:v 2 compares with the finest
#   --receiver-nice N  run the receivers at niceness N (default 0): on a machine this small the
#                      decoding receiver competes with the program for the same cores, which a
#                      receiver elsewhere on the network would not
#   --logs DIR         keep the source's, receivers' and ffmpeg's logs there (DIR must exist)
#   --format F         the screen and the output format: 1080p60 (default; a 1920x1080 screen,
#                      "1920x1080 60p") or 2160p30 (a 3840x2160 screen, "3840x2160 30p")
#
# The program announces itself with mDNS, so everything runs inside a private network
# namespace with only loopback and its own D-Bus and avahi-daemon
# (tests/engine/ndi/run_in_private_mdns.sh), and inside a private process namespace, so that
# nothing it started outlives it even when the trap below cannot run. Needs root for both.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mdns_runner=$here/../../tests/engine/ndi/run_in_private_mdns.sh

usage() {
  sed -n '/^#   bench_ndi_program.sh/,/^#   --format/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}
for arg in "$@"; do
  case $arg in -h | --help) usage; exit 0 ;; esac
done

if [ "${LUMAVEX_PRIVATE_MDNS:-}" != 1 ]; then
  if unshare --pid --fork --kill-child --mount-proc true 2> /dev/null; then
    exec unshare --pid --fork --kill-child --mount-proc env LUMAVEX_BENCH_OWN_PIDS=1 \
      "$mdns_runner" "$0" "$@"
  fi
  exec "$mdns_runner" "$0" "$@"
fi


bin="" seconds=60 four_seconds=30 rss_minutes=0 source_kind=program logs="" ffmpeg_q="" receiver_nice=0
format=1080p60
whole() { [[ $2 =~ ^[0-9]+$ ]] || { echo "bench_ndi_program: $1 wants a whole number, not \"$2\"" >&2; exit 1; }; }
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=${2:?--bin wants a folder}; shift 2 ;;
    --seconds) whole "$1" "${2:-}"; seconds=$2; shift 2 ;;
    --four-seconds) whole "$1" "${2:-}"; four_seconds=$2; shift 2 ;;
    --rss-minutes) whole "$1" "${2:-}"; rss_minutes=$2; shift 2 ;;
    --source)
      case ${2:-} in program | pattern) source_kind=$2 ;; *) echo "bench_ndi_program: --source program or pattern" >&2; exit 1 ;; esac
      shift 2 ;;
    --ffmpeg-q) whole "$1" "${2:-}"; ffmpeg_q=$2; shift 2 ;;
    --receiver-nice) whole "$1" "${2:-}"; receiver_nice=$2; shift 2 ;;
    --logs) logs=${2:?--logs wants a folder}; [ -d "$logs" ] || { echo "bench_ndi_program: $logs is not a folder" >&2; exit 1; }; shift 2 ;;
    --format)
      case ${2:-} in 1080p60 | 2160p30) format=$2 ;; *) echo "bench_ndi_program: --format 1080p60 or 2160p30" >&2; exit 1 ;; esac
      shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench_ndi_program: unknown argument $1" >&2; usage >&2; exit 1 ;;
  esac
done
[ -n "$bin" ] || { echo "bench_ndi_program: --bin DIR is needed" >&2; exit 1; }
[ "$seconds" -gt 0 ] && [ "$four_seconds" -gt 0 ] || { echo "bench_ndi_program: durations must be above 0" >&2; exit 1; }
bin=$(cd "$bin" && pwd)
for f in lumavex liblumavex-engine.so lumavex-receive lumavex-send-pattern bench_ndi_moving_picture; do
  [ -e "$bin/$f" ] || { echo "bench_ndi_program: $bin/$f is missing; build it first" >&2; exit 1; }
done
command -v ffmpeg > /dev/null || { echo "bench_ndi_program: ffmpeg is needed" >&2; exit 1; }

readonly name=" CORDALIS-Screen-Capture"
# The screen's size, the rate, and the format's index in the program's list.
case $format in
  1080p60) size=1920x1080 rate=60 format_index=0 ;;
  2160p30) size=3840x2160 rate=30 format_index=9 ;;
esac
tick_hz=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/lumavex-bench-ndi.XXXXXX)
chmod 700 "$work"

# Everything started, so that the trap stops it, newest first, whatever way the script ends.
running=()
forget() {
  local kept=() p
  for p in "${running[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  running=("${kept[@]}")
}
alive() {
  local s
  s=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
  s=${s##*) }
  [ "${s:0:1}" != Z ]
}
stop_process() {
  local pid=$1 _
  if alive "$pid"; then
    kill -TERM "$pid" 2> /dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -KILL "$pid" 2> /dev/null
  fi
  wait "$pid" 2> /dev/null || true
  forget "$pid"
}
cleanup() {
  local i
  trap - INT TERM
  for ((i = ${#running[@]} - 1; i >= 0; i--)); do stop_process "${running[i]}"; done
  if [ -n "$logs" ]; then cp "$work"/*.log "$work"/*.out "$work"/*.err "$logs"/ 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# CPU seconds of a process so far (user and system, every thread), in clock ticks.
cpu_ticks() {
  local s f
  s=$(cat "/proc/$1/stat")
  s=${s##*) }
  read -ra f <<< "$s"
  echo $((f[11] + f[12]))
}
# The whole machine's busy and total time so far, and the CPU time of everything this benchmark
# started, in clock ticks: on a shared machine other work takes cores from what is measured, so
# each phase says how much of the machine went elsewhere. With a process namespace of our own,
# /proc shows only our processes; a process's waited-for children are in its own counts.
machine_ticks() {
  local ours=-1
  if [ "${LUMAVEX_BENCH_OWN_PIDS:-}" = 1 ]; then
    ours=$(awk '{ sub(/^.*\) /, ""); t += $12 + $13 + $14 + $15; nextfile } END { print t + 0 }' \
      /proc/[0-9]*/stat 2> /dev/null || true)
  fi
  # busy (user, nice, system, irq, softirq), all (those, idle, iowait and steal), ours, steal
  awk -v ours="$ours" '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, ours, $9 }' /proc/stat
}
# "BUSY OUTSIDE STEAL" between two machine_ticks samples, in % of one core: the whole machine;
# the part of it that went to work outside this benchmark (-1 when that is not known); and the
# time a virtual machine's host gave to others.
machine_busy() {
  local -a a=($1) b=($2)
  local cores total busy outside=-1
  cores=$(nproc)
  total=$((b[1] - a[1]))
  [ "$total" -gt 0 ] || total=1
  busy=$(calc "%.0f" "100 * $cores * (${b[0]} - ${a[0]}) / $total")
  if [ "${a[2]}" -ge 0 ]; then
    # Counted apart, the two can differ by a tick or two; a share below nothing is nothing.
    local difference="100 * $cores * ((${b[0]} - ${a[0]}) - (${b[2]} - ${a[2]})) / $total"
    outside=$(calc "%.0f" "$difference < 0.5 ? 0 : $difference")
  fi
  echo "$busy $outside $(calc "%.0f" "100 * $cores * (${b[3]} - ${a[3]}) / $total")"
}
machine_text() {
  local -a m=($1)
  local text="${m[0]} % busy of $(($(nproc) * 100)) %"
  [ "${m[1]}" -lt 0 ] || text+=", ${m[1]} % of it outside this benchmark"
  [ "${m[2]}" = 0 ] || text+=", ${m[2]} % taken by the host (steal)"
  echo "$text"
}
# "TID TICKS NAME" for each thread of a process, for where its CPU goes.
thread_ticks() {
  local t s f
  for t in /proc/"$1"/task/*; do
    s=$(cat "$t/stat" 2> /dev/null) || continue
    local comm=${s#*(}
    comm=${comm%)*}
    s=${s##*) }
    read -ra f <<< "$s"
    echo "${t##*/} $((f[11] + f[12])) ${comm// /_}"
  done
}
# The source's threads by name between two thread_ticks lists: % of one core each, busiest first.
thread_share() {
  awk -v hz="$tick_hz" -v wall="$3" 'NR == FNR { before[$1] = $2; next }
    { used[$3] += $2 - before[$1] }
    END { for (n in used) if (used[n] > 0) printf "%.1f %s\n", 100 * used[n] / hz / wall, n }' "$1" "$2" |
    sort -rn | head -n 8 | awk '{ printf "%s%s %s %%", (NR > 1 ? ", " : ""), $2, $1 }'
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
now() { date +%s.%N; }
# calc FORMAT EXPRESSION...: awk's printf of the expressions, each in brackets so that a ">"
# in one compares rather than redirects.
calc() {
  local format=$1 args="" e
  shift
  for e in "$@"; do args+=", ($e)"; done
  awk "BEGIN { printf \"$format\"$args }"
}
# The value of KEY=VALUE in a receiver's summary line.
summary() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" "$1" | tail -n 1; }
summary_text() { sed -n "s/.*$2=\"\([^\"]*\)\".*/\1/p" "$1" | tail -n 1; }

fail() {
  echo "bench_ndi_program: $1" >&2
  for log in "${@:2}"; do
    [ -s "$log" ] && { echo "--- $(basename "$log") (last lines):" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# --- The machine's stand-ins: X server, sound server, something moving on the screen ---------
. "$here/../../tests/support/stand_ins.sh"
start_xvfb "$work" "$size" || fail "Xvfb did not start"
running+=("$xvfb_pid")
start_pulseaudio "$work" || fail "pulseaudio did not start"
running+=("$pulse_pid")

"$bin/bench_ndi_moving_picture" > "$work/moving.log" 2>&1 &
running+=($!)
moving=$!

# --- The source, from an empty settings file ------------------------------------------------
# Empty but for the format: the program's first start applies and saves it.
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\r\n"VideoFormatCH1"="%s"\r\n' \
  "$format_index" > "$work/registry.reg"
chmod 600 "$work/registry.reg"
launched=$(now)
if [ "$source_kind" = program ]; then
  LUMAVEX_REGISTRY=$work/registry.reg LUMAVEX_ENGINE_MODULE=$bin/liblumavex-engine.so \
    LUMAVEX_NDI_BIND=127.0.0.1 QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime \
    "$bin/lumavex" > "$work/source.log" 2>&1 &
  source_label="the program (lumavex)"
else
  "$bin/lumavex-send-pattern" --name "$name" --bind 127.0.0.1 --size "$size" --rate $rate \
    --quiet > "$work/source.log" 2>&1 &
  source_label="the stand-in (lumavex-send-pattern, no capture)"
fi
running+=($!)
source_pid=$!

address=""
listed=""
found_by=name
deadline=$((SECONDS + 30))
while [ $SECONDS -lt $deadline ]; do
  alive "$source_pid" || fail "the source ended before it was found" "$work/source.log"
  alive "$moving" || fail "bench_ndi_moving_picture ended" "$work/moving.log"
  listed=$("$bin/lumavex-receive" --list --seconds 1 2> /dev/null || true)
  line=$(grep -F "($name)\"" <<< "$listed" | head -n 1 || true)
  if [[ $line =~ \"[^\"]*\"[[:space:]]+([^[:space:]]+) ]]; then
    address=${BASH_REMATCH[1]}
    break
  fi
done
if [ -z "$address" ]; then
  # Not announced. It was told to listen on loopback, and in this namespace nothing else holds
  # the first port, so a source that only fails to announce itself is still measured, and the
  # failure is said at the top and in the summary.
  if "$bin/lumavex-receive" 127.0.0.1:5961 --frames 1 --seconds 5 --quiet > /dev/null 2>&1; then
    address=127.0.0.1:5961
    found_by=address
  else
    fail "lumavex-receive --list did not find \"$name\" within 30 s, and nothing answers on 127.0.0.1:5961; it listed: ${listed:-nothing}" "$work/source.log"
  fi
fi
found_after=$(calc "%.1f" "$(now) - $launched")
sleep 1  # past the first frames' set-up
rss_start=$(rss_kb "$source_pid")

# Runs N receivers against the source for S seconds while sampling the source's CPU. The first
# decodes, as a person watching would; the others only receive, because decoding four 1080p60
# streams would take this machine's cores from the program and measure the receivers instead.
# Sets cpu_s, wall_s, threads and machine, and rss_warm the first time; receiver i's output is in $work/$tag-i.out.
receive() {
  local tag=$1 count=$2 duration=$3 i pids=() t0 t1 w0 w1 m0 m1
  m0=$(machine_ticks)
  thread_ticks "$source_pid" > "$work/$tag.threads0"
  t0=$(cpu_ticks "$source_pid")
  w0=$(now)
  for ((i = 1; i <= count; i++)); do
    local extra=()
    [ "$i" -gt 1 ] && extra=(--no-decode)
    nice -n "$receiver_nice" "$bin/lumavex-receive" "$address" --seconds "$duration" --summary \
      --name "bench receiver $i" "${extra[@]}" > "$work/$tag-$i.out" 2> "$work/$tag-$i.err" &
    running+=($!)
    pids+=($!)
  done
  # Memory once the sender's buffers for a receiver exist, for the growth that follows.
  if [ -z "${rss_warm:-}" ] && [ "$duration" -gt 10 ]; then
    sleep 5
    rss_warm=$(rss_kb "$source_pid")
    warm_at=$(now)
  fi
  for i in "${pids[@]}"; do
    wait "$i" || true
    forget "$i"
  done
  t1=$(cpu_ticks "$source_pid")
  thread_ticks "$source_pid" > "$work/$tag.threads1"
  w1=$(now)
  machine=$(machine_busy "$m0" "$(machine_ticks)")
  cpu_s=$(calc "%.3f" "($t1 - $t0) / $tick_hz")
  wall_s=$(calc "%.3f" "$w1 - $w0")
  threads=$(thread_share "$work/$tag.threads0" "$work/$tag.threads1" "$wall_s")
  for ((i = 1; i <= count; i++)); do
    grep -q "frames=" "$work/$tag-$i.out" ||
      fail "receiver $i of $count gave no figures" "$work/$tag-$i.err" "$work/$tag-$i.out" "$work/source.log"
  done
}

# Per-second delay medians (of the last 1024 pictures each) after the first 5 s: their range.
delay_range() {
  grep -o 'delay [0-9.]* ms' "$1" | awk 'NR > 5 { v = $2 + 0; if (n == 0 || v < lo) lo = v; if (v > hi) hi = v; n++ }
    END { if (n) printf "%.1f to %.1f ms", lo, hi; else printf "n/a" }'
}

echo "NDI output of $source_label"
if [ "$found_by" = name ]; then
  echo "source \"$name\" found by name at $address after ${found_after} s"
else
  echo "NOT ANNOUNCED: lumavex-receive --list did not find \"$name\" in 30 s (it listed: ${listed:-nothing});"
  echo "  it answers at $address, so it is measured there"
fi
echo "screen $DISPLAY $size with a moving box; receivers on loopback in a private network namespace"
[ "$receiver_nice" = 0 ] || echo "receivers at niceness $receiver_nice"
echo

# --- One receiver ---------------------------------------------------------------------------
receive one 1 "$seconds"
cpu1_s=$cpu_s wall1_s=$wall_s machine1=$machine
out=$work/one-1.out
frames1=$(summary "$out" frames)
missing1=$(summary "$out" missing)
expected1=$((seconds * rate))
pct1=$(calc "%.1f" "100 * $cpu1_s / $wall1_s")
per_frame1_ms=$(calc "%.3f" "$frames1 > 0 ? 1000 * $cpu1_s / $frames1 : 0")
echo "one receiver, ${seconds} s, format \"$(summary_text "$out" video_format)\", sound \"$(summary_text "$out" audio_format)\":"
echo "  frames at the receiver  $frames1 ($(calc "%.2f" "$frames1 / $seconds") fps; $expected1 at $rate fps)   goal: $rate fps"
echo "  frames dropped          $missing1 missing in the sender's timestamps, $((expected1 > frames1 ? expected1 - frames1 : 0)) short of $rate fps   goal: 0"
echo "  undecodable             $(summary "$out" decode_errors); sound blocks $(summary "$out" audio_blocks)"
echo "  stream                  $(calc "%.1f" "$(summary "$out" bytes) * 8 / 1e6 / $seconds") Mbit/s received, picture and sound"
echo "  delay capture->decoded  median $(summary "$out" delay_median_ms) ms, p95 $(summary "$out" delay_p95_ms) ms (last 1024 pictures)   goal: median <= 25 ms"
echo "                          per-second medians $(delay_range "$out")"
if [ "$frames1" -eq 0 ]; then
  echo "  NO PICTURES ARRIVED; the source's log ends:"
  tail -n 8 "$work/source.log" | sed 's/^/    /'
fi
echo "  source CPU              ${cpu1_s} s in ${wall1_s} s = ${pct1} % of one core, ${per_frame1_ms} ms per frame received"
echo "  source threads          $threads (of one core)"
echo "  the machine             $(machine_text "$machine")"
echo

# --- Four receivers -------------------------------------------------------------------------
receive four 4 "$four_seconds"
cpu4_s=$cpu_s wall4_s=$wall_s
pct4=$(calc "%.1f" "100 * $cpu4_s / $wall4_s")
expected4=$((four_seconds * rate))
echo "four receivers (the first decodes, the others only receive), ${four_seconds} s:"
for i in 1 2 3 4; do
  out=$work/four-$i.out
  f=$(summary "$out" frames)
  to=decoded
  [ "$i" -gt 1 ] && to=received
  echo "  receiver $i              $f frames ($(calc "%.2f" "$f / $four_seconds") fps), $(summary "$out" missing) missing, $((expected4 > f ? expected4 - f : 0)) short; delay to $to median $(summary "$out" delay_median_ms) ms, p95 $(summary "$out" delay_p95_ms) ms"
done
frames4=$(summary "$work/four-1.out" frames)
echo "  source CPU              ${cpu4_s} s in ${wall4_s} s = ${pct4} % of one core"
echo "  source threads          $threads (of one core)"
echo "  the machine             $(machine_text "$machine")"
echo "  added per receiver      $(calc "%.1f" "($pct4 - $pct1) / 3") % of one core, $(calc "%.3f" "1000 * ($cpu4_s / $wall4_s - $cpu1_s / $wall1_s) / 3 / $rate") ms per frame ((4 receivers - 1) / 3)"
# The difference means something only if both runs had the machine to the same degree.
read -r _ outside1 _ <<< "$machine1"
read -r _ outside4 _ <<< "$machine"
if [ "$outside1" -ge 0 ] && [ $((outside1 > outside4 ? outside1 - outside4 : outside4 - outside1)) -gt 15 ]; then
  echo "                          (rough: other work took $outside1 % of the machine with one receiver and $outside4 % with four)"
fi
echo

rss_after=$(rss_kb "$source_pid")
rss_after_at=$(now)

# --- The long run for memory ----------------------------------------------------------------
if [ "$rss_minutes" -gt 0 ]; then
  echo "one receiver for ${rss_minutes} min, the source's RSS each minute:"
  rss_long0=$rss_after rss_low=$rss_after rss_high=$rss_after
  m0=$(machine_ticks)
  nice -n "$receiver_nice" "$bin/lumavex-receive" "$address" --seconds $((rss_minutes * 60)) --summary --quiet \
    --name "bench receiver long" > "$work/long.out" 2> "$work/long.err" &
  running+=($!)
  long_rx=$!
  echo "  0 min  $rss_long0 kB"
  for ((m = 1; m <= rss_minutes; m++)); do
    sleep 60
    alive "$source_pid" || fail "the source ended during the long run" "$work/source.log"
    rss=$(rss_kb "$source_pid")
    [ "$rss" -lt "$rss_low" ] && rss_low=$rss
    [ "$rss" -gt "$rss_high" ] && rss_high=$rss
    echo "  $m min  $rss kB"
  done
  wait "$long_rx" || true
  forget "$long_rx"
  rss_long1=$(rss_kb "$source_pid")
  out=$work/long.out
  echo "  receiver: $(summary "$out" frames) frames ($(calc "%.2f" "$(summary "$out" frames) / ($rss_minutes * 60)") fps), $(summary "$out" missing) missing, delay median $(summary "$out" delay_median_ms) ms"
  echo "  the machine: $(machine_text "$(machine_busy "$m0" "$(machine_ticks)")")"
  echo "  RSS growth over ${rss_minutes} min: $(calc "%+.2f" "($rss_long1 - $rss_long0) / 1024") MB (it ranged over $(calc "%.2f" "($rss_high - $rss_low) / 1024") MB, $rss_low to $rss_high kB)   goal: under 2 MB over 10 min"
  echo
  rss_after=$rss_long1
  rss_after_at=$(now)
fi

# --- The yardstick: ffmpeg on the same display, once the source has stopped ----------------
# -fps_mode cfr: without it, Debian 12's ffmpeg (5.1) stops at the second frame on a changing
# screen ("Invalid pts (N) <= last (N)"): x11grab's wall-clock stamps can round to one 1/60 s
# slot twice. It makes one frame per 1/60 s, repeating or dropping (counted in its log).
stop_process "$source_pid"
TIMEFORMAT="%U %S"
m0=$(machine_ticks)
{ time ffmpeg -hide_banner -nostdin -stats -f x11grab -framerate $rate -video_size $size \
  -i "$DISPLAY" -t "$seconds" -pix_fmt yuv422p -c:v speedhq ${ffmpeg_q:+-q:v "$ffmpeg_q"} \
  -fps_mode cfr -f null - \
  > /dev/null 2> "$work/ffmpeg.log"; } 2> "$work/ffmpeg.time" ||
  fail "ffmpeg failed" "$work/ffmpeg.log"
ff_machine=$(machine_busy "$m0" "$(machine_ticks)")
read -r ff_user ff_sys < <(tail -n 1 "$work/ffmpeg.time")
ff_cpu_s=$(calc "%.3f" "$ff_user + $ff_sys")
ff_frames=$(tr '\r' '\n' < "$work/ffmpeg.log" | grep -o 'frame= *[0-9]*' | tail -n 1 | tr -dc 0-9)
ff_frames=${ff_frames:-0}
ff_quantiser=$(tr '\r' '\n' < "$work/ffmpeg.log" | grep -o ' q=[0-9.]*' | tail -n 1 | cut -d= -f2)
ff_dup=$(tr '\r' '\n' < "$work/ffmpeg.log" | grep -o 'dup= *[0-9]*' | tail -n 1 | tr -dc 0-9)
ff_drop=$(tr '\r' '\n' < "$work/ffmpeg.log" | grep -o 'drop= *[0-9]*' | tail -n 1 | tr -dc 0-9)
ff_pct=$(calc "%.1f" "100 * $ff_cpu_s / $seconds")
ff_per_frame_ms=$(calc "%.3f" "$ff_frames > 0 ? 1000 * $ff_cpu_s / $ff_frames : 0")
echo "ffmpeg x11grab $size $rate fps -> yuv422p -> speedhq${ffmpeg_q:+ -q:v $ffmpeg_q}, ${seconds} s on the same display:"
echo "  quantiser               ${ff_quantiser:-?} at the end (Lumavex's sender: 2, coarser only over its bit budget)"
echo "  frames                  $ff_frames ($(calc "%.2f" "$ff_frames / $seconds") fps; ${ff_dup:-0} repeated, ${ff_drop:-0} dropped to keep $rate fps)"
# A repeated frame is encoded again but not captured again: when it cannot keep up, its cost
# per frame sent understates what a frame captured, converted and encoded costs.
ff_captured=$((ff_frames - ${ff_dup:-0}))
[ "${ff_dup:-0}" -lt $((ff_frames / 20)) ] ||
  echo "  captured                only $ff_captured frames ($(calc "%.2f" "$ff_captured / $seconds") fps): it did not keep up"
echo "  CPU                     ${ff_cpu_s} s = ${ff_pct} % of one core, ${ff_per_frame_ms} ms per frame (start-up included)"
echo "  the machine             $(machine_text "$ff_machine")"
echo

# --- Summary ----------------------------------------------------------------------------------
echo "summary for $source_label:"
[ "$found_by" = name ] || echo "  NOT ANNOUNCED with mDNS: --list did not find it; measured at $address"
echo "  1 receiver: $frames1 frames, $missing1 missing, $(calc "%.2f" "$frames1 / $seconds") fps          goal: $rate fps with 0 drops"
echo "  delay: median $(summary "$work/one-1.out" delay_median_ms) ms, p95 $(summary "$work/one-1.out" delay_p95_ms) ms          goal: median <= 25 ms"
if [ "$ff_frames" -gt 0 ]; then
  echo "  CPU per frame, source / ffmpeg: $(calc "%.2f" "$per_frame1_ms / $ff_per_frame_ms") (% of a core: $(calc "%.2f" "$pct1 / $ff_pct"))          goal: <= 1.0"
else
  echo "  CPU per frame, source / ffmpeg: n/a (ffmpeg counted no frames)          goal: <= 1.0"
fi
echo "  the machine: with one receiver $(machine_text "$machine1"); with ffmpeg $(machine_text "$ff_machine")"
echo "  4 receivers: $frames4 frames at the first; CPU added per receiver $(calc "%.1f" "($pct4 - $pct1) / 3") % of one core"
if [ -n "${rss_warm:-}" ]; then
  echo "  RSS: $rss_start kB at start, $rss_warm kB 5 s into the first receiver, $rss_after kB after the run"
  echo "       growth since the first receiver's 5th second $(calc "%+.2f" "($rss_after - $rss_warm) / 1024") MB in $(calc "%.1f" "($rss_after_at - $warm_at) / 60") min          goal: under 2 MB over 10 min"
else
  echo "  RSS: $rss_start kB at start, $rss_after kB after the run ($(calc "%+.2f" "($rss_after - $rss_start) / 1024") MB, first buffers included)          goal: under 2 MB over 10 min"
fi
if [ "$rss_minutes" -gt 0 ]; then
  echo "       growth over the ${rss_minutes}-minute run with one receiver $(calc "%+.2f" "($rss_long1 - $rss_long0) / 1024") MB"
else
  echo "       (for the 10-minute figure: --rss-minutes 10)"
fi
warnings=$(grep -ci 'warn\|error' "$work/source.log" || true)
[ "$warnings" -gt 0 ] && { echo; echo "the source logged $warnings warning or error lines; the last:"; grep -i 'warn\|error' "$work/source.log" | tail -n 5 | sed 's/^/  /'; }
exit 0
