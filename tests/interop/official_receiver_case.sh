#!/usr/bin/env bash
# One interop case: a sender of ours and the official NDI receiver inside a private network
# namespace made here, then checks on what the official receiver reports. Any sender command can
# be plugged in: the test pattern, or the whole program.
#
#   official_receiver_case.sh RUNTIME_DIR [OPTIONS] -- SENDER_COMMAND [ARGUMENTS...]
#
# RUNTIME_DIR is where official_runtime.sh (the 3.5.9 runtime, run under Wine) or
# official_runtime6.sh (the 6.3 runtime, run natively) made the runtime; what it holds says which
# (see private_peer.sh). Options:
#   --address IP:PORT   the official receiver connects to this address (after the port listens)
#   --name NAME         the official finder looks for NAME; @HOST@ in it stands for this host's
#                       name in upper case, as senders announce it
#   --veth              give the namespace a veth pair (v0 10.78.0.1, v1 10.78.0.2) with a bus and
#                       avahi-daemon of its own on v0: the official finder never queries on a
#                       host with loopback alone. Under Wine the official receiver then runs
#                       with its UDP unicast receiving off: there it cannot get a UDP port once
#                       there is an adapter besides loopback, and looks through 2048 of them (14
#                       to 25 s) before it asks for its streams (see official_receive.c)
#   --bandwidth B       what the official receiver asks for: highest (default), lowest or
#                       audio-only
#   --seconds N         how long the official receiver receives (default 20)
#   --save-after K      save the picture after the first K frames (default 30)
#   --picture-check CMD run CMD FILE.ppm on the saved picture; it fails the case by failing
#   --expect 'KEY OP VALUE'   a check on the receiver's summary line; OP is one of = != < <= > >=,
#                       numeric when both sides are numbers
#   --expect-line ERE   some line of the receiver's output matches ERE
#   --sender-expect ERE the sender's last line of output, once the receiver is done and the
#                       sender stopped (TERM), matches ERE
#   --keep DIR          leave the logs and the picture in DIR
#
# The sender's output goes to sender.log, the receiver's to receiver.log and this script's
# standard output. Exits 1 on any failed check, with the reason on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private_peer.sh"
. "$here/interop_case.sh"
enter_private_namespace official_receiver_case "$0" "$@"

[ $# -ge 1 ] || fail "usage: official_receiver_case.sh RUNTIME_DIR [OPTIONS] -- SENDER..."
dir=$(cd "$1" && pwd)
shift
address="" name="" veth=0 bandwidth=highest seconds=20 save_after=30 picture_check="" keep=""
expects=() expect_lines=() sender_expects=()
while [ $# -gt 0 ]; do
  case $1 in
    --address) address=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --veth) veth=1; shift ;;
    --bandwidth) bandwidth=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --save-after) save_after=$2; shift 2 ;;
    --picture-check) picture_check=$2; shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --expect-line) expect_lines+=("$2"); shift 2 ;;
    --sender-expect) sender_expects+=("$2"); shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --) shift; break ;;
    *) fail "unknown option $1" ;;
  esac
done
[ $# -gt 0 ] || fail "no sender command after --"
[ -n "$address$name" ] && [ -z "$address" -o -z "$name" ] || fail "give one of --address and --name"
official_runtime_kind "$dir" > /dev/null || fail "no official receiver in $dir"

host=$(hostname)
host=${host%%.*}
name=${name//@HOST@/${host^^}}

start_case "$keep"
if [ $veth = 1 ]; then
  ip link add v0 type veth peer name v1
  ip addr add 10.78.0.1/24 dev v0
  ip addr add 10.78.0.2/24 dev v1
  for link in v0 v1; do
    ip link set "$link" multicast on
    ip link set "$link" up
  done
fi

sender=""
finish() {
  finish_case
  [ $veth = 1 ] && stop_private_mdns
  return 0
}
trap finish EXIT
if [ $veth = 1 ]; then
  . "$here/../engine/ndi/private_mdns.sh"
  start_private_mdns v0
fi
start_official_peer "$dir" "$work"

# A sender may leave what its picture check needs in the case's folder.
LUMAVEX_INTEROP_WORK=$work "$@" > "$work/sender.log" 2>&1 &
sender=$!
if [ -n "$address" ]; then
  port=${address##*:}
  wait_for_listener "$port" "$sender" || {
    cat "$work/sender.log" >&2
    fail "the sender does not listen on port $port"
  }
  how=(--address "$address")
else
  how=(--name "$name" --find-seconds 20)
fi
if [ $veth = 1 ] && [ "$official_kind" = wine ]; then how+=(--no-udp-unicast); fi
# The picture to check is the one our sender coded. The 3.5.9 runtime's own conversion to RGB is
# BT.709 as ours is; the 6.3 runtime's is not quite (a BT.709 blue bar comes out as 243 of 255,
# and white as 253, from its own sender too), so the 6.3 receiver hands over its decoder's UYVY
# and official_receive converts it.
colour=bgrx
[ "$official_kind" = native ] && colour=uyvy

cd "$work"
status=0
"${official_run[@]}" official_receive "${how[@]}" --bandwidth "$bandwidth" --colour "$colour" \
  --seconds "$seconds" --summary --save picture.ppm --save-after "$save_after" > receiver.log ||
  status=$?
cat receiver.log
stop_sender
# Read once the sender has ended, so that one that reports on its way out is heard.
sender_last=$(grep -v '^[[:space:]]*$' sender.log | tail -n 1 || true)
echo "sender: $sender_last"
[ $status = 0 ] || fail "the official receiver exited with status $status"

summary=$(grep '^summary ' receiver.log | tail -n 1 || true)
[ -n "$summary" ] || fail "the official receiver printed no summary"
failures=0
check_summary "the official receiver" "$summary" "${expects[@]}" || failures=$?
check_lines "the official receiver" receiver.log "${expect_lines[@]}" ||
  failures=$((failures + $?))
for pattern in "${sender_expects[@]}"; do
  printf '%s\n' "$sender_last" | grep -Eq -- "$pattern" && continue
  echo "FAIL: the sender's last line does not match /$pattern/" >&2
  failures=$((failures + 1))
done
check_picture "the official receiver" "$picture_check" picture.ppm || failures=$((failures + 1))
[ $failures = 0 ] || exit 1
echo PASS
