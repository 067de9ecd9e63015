#!/usr/bin/env bash
# The package unpacked (dpkg-deb -x) into a temporary folder and run from there, as a user who
# unpacked it anywhere would: Lumavex on a private Xvfb and PulseAudio, in a private network
# and mount namespace, with LUMAVEX_ENGINE_MODULE unset and the given folders (this build and
# source tree) covered by empty ones, so that only the package's files can be used. The
# unpacked lumavex-receive takes 30 pictures from it by address; the engine module mapped into
# the program must be the package's own. Prints the receiver's summary and the module's path.
#
#   run_unpacked.sh DEB HIDDEN_DIR...
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  deb=$(realpath "${1:?usage: run_unpacked.sh DEB HIDDEN_DIR...}")
  shift
  work=$(mktemp -d /tmp/lumavex-package-run.XXXXXX)
  chmod 700 "$work"
  trap 'rm -rf "$work"' EXIT
  dpkg-deb -x "$deb" "$work/root"
  # Copies, so that nothing runs from a folder that is about to be covered.
  here=$(cd "$(dirname "$0")" && pwd)
  cp "$here/run_unpacked.sh" "$here/../support/stand_ins.sh" "$work/"
  status=0
  unshare --net --mount bash "$work/run_unpacked.sh" --inside "$work" "$@" || status=$?
  exit $status
fi

work=$2
shift 2
root=$work/root
. "$work/stand_ins.sh"
# The build tree first: it may lie inside the source tree.
for dir in "$@"; do
  mount -t tmpfs -o ro,size=4k lumavex-hidden "$dir"
done
ip link set lo up

pids=()
fail() {
  echo "run_unpacked: $*" >&2
  sed 's/^/program log: /' "$work/program.log" >&2 || true
  stop_pids "${pids[@]}"
  exit 1
}
trap 'stop_pids "${pids[@]}"' EXIT

start_xvfb "$work" 1280x720
pids+=("$xvfb_pid")
start_pulseaudio "$work"
pids+=("$pulse_pid")

: > "$work/registry.reg"
chmod 600 "$work/registry.reg"
mkdir -p "$work/home"
# No announcing: this case connects by address.
env -u LUMAVEX_ENGINE_MODULE -u LD_LIBRARY_PATH HOME="$work/home" XDG_RUNTIME_DIR="$work" \
  LUMAVEX_REGISTRY="$work/registry.reg" LUMAVEX_NDI_PUBLISH=0 QT_QPA_PLATFORM=xcb \
  "$root/usr/bin/lumavex" > "$work/program.log" 2>&1 &
program=$!
pids+=("$program")

for _ in $(seq 600); do
  [ -n "$(ss -Hltn 'sport = :5961')" ] && break
  kill -0 "$program" 2> /dev/null || fail "the program ended before it listened on port 5961"
  sleep 0.1
done
[ -n "$(ss -Hltn 'sport = :5961')" ] || fail "the program did not listen on port 5961 in 60 s"

summary=$("$root/usr/bin/lumavex-receive" 127.0.0.1:5961 --frames 30 --seconds 60 --summary \
  --quiet) || fail "lumavex-receive failed ($?): $summary"
echo "receiver: $summary"
engine=$(awk '$6 ~ /liblumavex-engine/ { print $6 }' "/proc/$program/maps" | sort -u)
echo "engine mapped into the program: ${engine:-none}"

[[ $summary == *'source="'*'( CORDALIS-Screen-Capture)"'* ]] || fail "not the program's source"
[[ $summary == *' frames=30 '* ]] || fail "30 pictures did not arrive"
[[ $summary == *' decode_errors=0 '* ]] || fail "pictures did not decode"
[ "$engine" = "$root/usr/lib/lumavex/liblumavex-engine.so" ] ||
  fail "the engine was not loaded from the package's folder"
