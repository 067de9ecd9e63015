#!/usr/bin/env bash
# 1080p60 from our sender to the official NDI receivers, as the interop tests run them (the 3.5.9
# runtime under Wine, the 6.3 runtime natively), then to lumavex-receive from the same source,
# one after the other, each for S seconds over loopback: frames, frames missing, reconnects, the
# delay each receiver measures from the sender's timestamps, and the sound's level. Then, with
# the 6.3 receiver, 2160p30 from the whole program on a 3840x2160 screen. Prints figures with
# the goals beside them; asserts nothing.
#
#   bench_ndi_official.sh --bin DIR --runtime DIR --runtime6 DIR [--seconds S]
#                         [--source pattern|program|both] [--official wine|native|both]
#
#   --bin DIR        where lumavex, liblumavex-engine.so, lumavex-send-pattern and
#                    lumavex-receive are
#   --runtime DIR    the 3.5.9 runtime as tests/interop/official_runtime.sh makes it (the
#                    interop tests make it in BUILD/tests/interop/official-runtime); it is made
#                    there when missing
#   --runtime6 DIR   the 6.3 runtime as tests/interop/official_runtime6.sh makes it (in
#                    BUILD/tests/interop/official-runtime6); likewise
#   --seconds S      how long each receiver receives (default 60)
#   --source KIND    the test pattern (lumavex-send-pattern), the whole program on a private
#                    display with loopback sound, or both one after the other (default both)
#   --official KIND  which official receivers: wine (3.5.9), native (6.3) or both (default);
#                    the 2160p30 case needs native and the program
#
# The official runtimes and the program run inside a private network namespace with only
# loopback; needs root for it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
interop=$here/../../tests/interop

usage() { sed -n '/^#   bench_ndi_official.sh/,/^#                    the 2160p30/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
bin="" runtime="" runtime6="" seconds=60 sources=(pattern program) officials=(wine native)
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=${2:?--bin wants a folder}; shift 2 ;;
    --runtime) runtime=${2:?--runtime wants a folder}; shift 2 ;;
    --runtime6) runtime6=${2:?--runtime6 wants a folder}; shift 2 ;;
    --seconds)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "bench_ndi_official: --seconds wants a whole number above 0" >&2; exit 1; }
      seconds=$2; shift 2 ;;
    --source)
      case ${2:-} in
        pattern | program) sources=("$2") ;;
        both) sources=(pattern program) ;;
        *) echo "bench_ndi_official: --source pattern, program or both" >&2; exit 1 ;;
      esac
      shift 2 ;;
    --official)
      case ${2:-} in
        wine | native) officials=("$2") ;;
        both) officials=(wine native) ;;
        *) echo "bench_ndi_official: --official wine, native or both" >&2; exit 1 ;;
      esac
      shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench_ndi_official: unknown argument $1" >&2; usage >&2; exit 1 ;;
  esac
done
[ -n "$bin" ] && [ -n "$runtime" ] && [ -n "$runtime6" ] || { usage >&2; exit 1; }
bin=$(cd "$bin" && pwd)
for f in lumavex liblumavex-engine.so lumavex-send-pattern lumavex-receive; do
  [ -e "$bin/$f" ] || { echo "bench_ndi_official: $bin/$f is missing; build it first" >&2; exit 1; }
done
declare -A runtime_of=([wine]=$runtime [native]=$runtime6)
declare -A maker_of=([wine]=official_runtime.sh [native]=official_runtime6.sh)
declare -A label_of=([wine]="official 3.5.9 (Wine)" [native]="official 6.3 (native)")
for official in "${officials[@]}"; do
  mkdir -p "${runtime_of[$official]}"
  runtime_of[$official]=$(cd "${runtime_of[$official]}" && pwd)
  if [ "${LUMAVEX_INTEROP_NAMESPACE:-}" != 1 ]; then
    "$interop/${maker_of[$official]}" "${runtime_of[$official]}" > /dev/null
  fi
done

. "$interop/private_peer.sh"
. "$interop/interop_case.sh"  # stop_sender
enter_private_namespace bench_ndi_official "$0" --bin "$bin" --runtime "${runtime_of[wine]}" \
  --runtime6 "${runtime_of[native]}" --seconds "$seconds" \
  --source "$([ ${#sources[@]} = 2 ] && echo both || echo "${sources[0]}")" \
  --official "$([ ${#officials[@]} = 2 ] && echo both || echo "${officials[0]}")"
ip link set lo up
ip link set lo multicast on

work=$(mktemp -d /tmp/lumavex-bench-official.XXXXXX)
chmod 700 "$work"
sender=""
cleanup() {
  stop_sender
  stop_official_peer
  rm -rf "$work"
}
trap cleanup EXIT

# The value of KEY in the last summary line of FILE.
value() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" "$1" | tail -n 1; }
row() { printf '  %-22s %8s %8s %8s %10s %9s ms %9s ms %10s\n' "$@"; }

# start_source KIND FOLDER [2160p30]: our sender, listening on 127.0.0.1:5961.
start_source() {
  mkdir -p "$2"
  if [ "$1" = pattern ]; then
    "$bin/lumavex-send-pattern" --bind 127.0.0.1 --no-publish > "$2/sender.log" 2>&1 &
  else
    LUMAVEX_INTEROP_WORK=$2 "$interop/program_sender.sh" "$bin" ${3:+"$3"} > "$2/sender.log" 2>&1 &
  fi
  sender=$!
  wait_for_listener 5961 "$sender" || {
    cat "$2/sender.log" >&2
    echo "bench_ndi_official: $1 does not listen on 5961" >&2
    exit 1
  }
  sleep 1  # past the program's start-up, so that every receiver sees it running
}

# official_row OFFICIAL LOG: one official receiver for the benchmark's time, and its row.
official_row() {
  start_official_peer "${runtime_of[$1]}" "$work/peer"
  (cd "$(dirname "$2")" && "${official_run[@]}" official_receive --address 127.0.0.1:5961 \
    --seconds "$seconds" --summary > "$2") || true
  stop_official_peer
  grep -q '^summary ' "$2" || { cat "$2" >&2; echo "bench_ndi_official: the ${label_of[$1]} receiver gave no figures" >&2; exit 1; }
  row "${label_of[$1]}" "$(value "$2" video_frames)" "$(value "$2" fps)" \
    "$(value "$2" video_missing)" "$(value "$2" reconnects)" "$(value "$2" delay_median_ms)" \
    "$(value "$2" delay_p95_ms)" "$(value "$2" level_dbfs)"
  details+=("${label_of[$1]}: size $(value "$2" size), rate $(value "$2" rate), sound $(value "$2" sample_rate) Hz x $(value "$2" channels), runtime's own count of dropped frames $(value "$2" runtime_dropped_video)")
}

header() {
  echo "$1"
  printf '  %-22s %8s %8s %8s %10s %12s %12s %10s\n' receiver frames fps missing reconnects \
    "delay med" "delay p95" "sound dBFS"
}

for source in "${sources[@]}"; do
  start_source "$source" "$work/$source"
  if [ "$source" = pattern ]; then
    label="lumavex-send-pattern (the sender alone)"
  else
    label="the whole program (screen capture and loopback sound)"
  fi
  details=()
  header "1080p60 from $label, ${seconds} s to each receiver in turn, over loopback"
  for official in "${officials[@]}"; do official_row "$official" "$work/$source/$official.log"; done
  u=$work/$source/ours.log
  "$bin/lumavex-receive" 127.0.0.1:5961 --seconds "$seconds" --summary --quiet > "$u" 2>&1 || true
  stop_sender
  grep -q 'frames=' "$u" || { cat "$u" >&2; echo "bench_ndi_official: lumavex-receive gave no figures" >&2; exit 1; }
  ours_frames=$(value "$u" frames)
  row lumavex-receive "$ours_frames" \
    "$(awk -v f="$ours_frames" -v s="$seconds" 'BEGIN { printf "%.2f", f / s }')" \
    "$(value "$u" missing)" "n/a" "$(value "$u" delay_median_ms)" "$(value "$u" delay_p95_ms)" \
    "peak $(value "$u" audio_peak_dbfs)"
  echo "  goal: 60 fps, 0 missing, 0 reconnects, sound at -15.1 dBFS (lumavex-receive shows the" \
    "peak, -12.0)"
  for line in "${details[@]}"; do echo "  $line"; done
  echo "  sender: $(grep -v '^[[:space:]]*$' "$work/$source/sender.log" | tail -n 1)"
done

# 2160p30: the program on a 3840x2160 screen sending "3840x2160 30p", to the 6.3 receiver.
if [[ " ${officials[*]} " == *" native "* && " ${sources[*]} " == *" program "* ]]; then
  start_source program "$work/2160p30" 2160p30
  details=()
  header "2160p30 from the whole program on a 3840x2160 screen, ${seconds} s, over loopback"
  official_row native "$work/2160p30/native.log"
  stop_sender
  echo "  goal: 30 fps, 0 missing, 0 reconnects, sound at -15.1 dBFS"
  for line in "${details[@]}"; do echo "  $line"; done
  echo "  sender: $(grep -v '^[[:space:]]*$' "$work/2160p30/sender.log" | tail -n 1)"
fi
