#!/usr/bin/env bash
# 1080p60 from our sender to the official NDI receiver (the 3.5.9 runtime under Wine, as the
# interop tests run it), then to lumavex-receive from the same source, one after the other, each
# for S seconds over loopback: frames, frames missing, reconnects and the delay each receiver
# measures from the sender's timestamps. Prints figures with the goals beside them; asserts
# nothing.
#
#   bench_ndi_official.sh --bin DIR --runtime DIR [--seconds S] [--source pattern|program|both]
#
#   --bin DIR        where lumavex, liblumavex-engine.so, lumavex-send-pattern and
#                    lumavex-receive are
#   --runtime DIR    the official runtime as tests/interop/official_runtime.sh makes it (the
#                    interop tests make it in BUILD/tests/interop/official-runtime); it is made
#                    there when missing
#   --seconds S      how long each receiver receives (default 60)
#   --source KIND    the test pattern (lumavex-send-pattern), the whole program on a private
#                    display with loopback sound, or both one after the other (default both)
#
# The official runtime and the program run inside a private network namespace with only
# loopback; needs root for it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
interop=$here/../../tests/interop

usage() { sed -n '/^#   bench_ndi_official.sh/,/^#   --source/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
bin="" runtime="" seconds=60 sources=(pattern program)
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=${2:?--bin wants a folder}; shift 2 ;;
    --runtime) runtime=${2:?--runtime wants a folder}; shift 2 ;;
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
    -h | --help) usage; exit 0 ;;
    *) echo "bench_ndi_official: unknown argument $1" >&2; usage >&2; exit 1 ;;
  esac
done
[ -n "$bin" ] && [ -n "$runtime" ] || { usage >&2; exit 1; }
bin=$(cd "$bin" && pwd)
for f in lumavex liblumavex-engine.so lumavex-send-pattern lumavex-receive; do
  [ -e "$bin/$f" ] || { echo "bench_ndi_official: $bin/$f is missing; build it first" >&2; exit 1; }
done
mkdir -p "$runtime"
runtime=$(cd "$runtime" && pwd)
if [ "${LUMAVEX_INTEROP_NAMESPACE:-}" != 1 ]; then
  "$interop/official_runtime.sh" "$runtime" > /dev/null
fi

. "$interop/private_wine.sh"
enter_private_namespace bench_ndi_official "$0" --bin "$bin" --runtime "$runtime" \
  --seconds "$seconds" --source "$([ ${#sources[@]} = 2 ] && echo both || echo "${sources[0]}")"
ip link set lo up

work=$(mktemp -d /tmp/lumavex-bench-official.XXXXXX)
chmod 700 "$work"
sender=""
stop_sender() {
  [ -n "$sender" ] || return 0
  kill "$sender" 2> /dev/null || true
  wait "$sender" 2> /dev/null || true
  sender=""
}
cleanup() {
  stop_sender
  stop_private_wine
  rm -rf "$work"
}
trap cleanup EXIT
start_private_wine "$runtime"

# The value of KEY in the last summary line of FILE.
value() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" "$1" | tail -n 1; }

for source in "${sources[@]}"; do
  mkdir -p "$work/$source"
  if [ "$source" = pattern ]; then
    "$bin/lumavex-send-pattern" --bind 127.0.0.1 --no-publish \
      > "$work/$source/sender.log" 2>&1 &
    label="lumavex-send-pattern (the sender alone)"
  else
    LUMAVEX_INTEROP_WORK=$work/$source "$interop/program_sender.sh" "$bin" \
      > "$work/$source/sender.log" 2>&1 &
    label="the whole program (screen capture and loopback sound)"
  fi
  sender=$!
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn 'sport = :5961')" ] && break
    kill -0 "$sender" 2> /dev/null || break
    sleep 0.05
  done
  [ -n "$(ss -Hltn 'sport = :5961')" ] || {
    cat "$work/$source/sender.log" >&2
    echo "bench_ndi_official: $source does not listen on 5961" >&2
    exit 1
  }
  sleep 1  # past the program's start-up, so that both receivers see it running

  (cd "$work/$source" && wine "$runtime/runtime/official_receive.exe" --address 127.0.0.1:5961 \
    --seconds "$seconds" --summary 2>&1 | tr -d '\r' > official.log) || true
  "$bin/lumavex-receive" 127.0.0.1:5961 --seconds "$seconds" --summary --quiet \
    > "$work/$source/ours.log" 2>&1 || true
  stop_sender

  o=$work/$source/official.log u=$work/$source/ours.log
  grep -q '^summary ' "$o" || { cat "$o" >&2; echo "bench_ndi_official: the official receiver gave no figures" >&2; exit 1; }
  grep -q 'frames=' "$u" || { cat "$u" >&2; echo "bench_ndi_official: lumavex-receive gave no figures" >&2; exit 1; }
  echo "1080p60 from $label, ${seconds} s to each receiver in turn, over loopback"
  printf '  %-22s %8s %8s %8s %10s %12s %12s\n' receiver frames fps missing reconnects \
    "delay med" "delay p95"
  printf '  %-22s %8s %8s %8s %10s %9s ms %9s ms\n' "official 3.5.9 (Wine)" \
    "$(value "$o" video_frames)" "$(value "$o" fps)" "$(value "$o" video_missing)" \
    "$(value "$o" reconnects)" "$(value "$o" delay_median_ms)" "$(value "$o" delay_p95_ms)"
  ours_frames=$(value "$u" frames)
  printf '  %-22s %8s %8s %8s %10s %9s ms %9s ms\n' lumavex-receive "$ours_frames" \
    "$(awk -v f="$ours_frames" -v s="$seconds" 'BEGIN { printf "%.2f", f / s }')" \
    "$(value "$u" missing)" "n/a" "$(value "$u" delay_median_ms)" "$(value "$u" delay_p95_ms)"
  echo "  goal: 60 fps, 0 missing, 0 reconnects; the official receiver's size $(value "$o" size)," \
    "rate $(value "$o" rate), sound $(value "$o" sample_rate) Hz x $(value "$o" channels)" \
    "at $(value "$o" level_dbfs) dBFS, runtime's own count of dropped frames" \
    "$(value "$o" runtime_dropped_video)"
  echo "  sender: $(grep -v '^[[:space:]]*$' "$work/$source/sender.log" | tail -n 1)"
done
