#!/usr/bin/env bash
# One interop case: a sender of ours and the official NDI receiver (under Wine) inside a private
# network namespace made here, then checks on what the official receiver reports. Any sender
# command can be plugged in: the test pattern, or the whole program.
#
#   official_receiver_case.sh RUNTIME_DIR [OPTIONS] -- SENDER_COMMAND [ARGUMENTS...]
#
# RUNTIME_DIR is where official_runtime.sh made the runtime. Options:
#   --address IP:PORT   the official receiver connects to this address (after the port listens)
#   --name NAME         the official finder looks for NAME; @HOST@ in it stands for this host's
#                       name in upper case, as senders announce it
#   --veth              give the namespace a veth pair (v0 10.78.0.1, v1 10.78.0.2) with a bus and
#                       avahi-daemon of its own on v0: the official finder never queries on a
#                       host with loopback alone. The official receiver then runs with its UDP
#                       unicast receiving off: under Wine it cannot get a UDP port once there is
#                       an adapter besides loopback, and looks through 2048 of them (14 to 25 s)
#                       before it asks for its streams (see official_receive.c)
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

. "$here/private_wine.sh"
enter_private_namespace official_receiver_case "$0" "$@"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ $# -ge 1 ] || fail "usage: official_receiver_case.sh RUNTIME_DIR [OPTIONS] -- SENDER..."
dir=$(cd "$1" && pwd)
shift
address="" name="" veth=0 seconds=20 save_after=30 picture_check="" keep=""
expects=() expect_lines=() sender_expects=()
while [ $# -gt 0 ]; do
  case $1 in
    --address) address=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --veth) veth=1; shift ;;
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
exe=$dir/runtime/official_receive.exe
[ -f "$exe" ] || fail "no official receiver in $dir; run official_runtime.sh $dir first"

host=$(hostname)
host=${host%%.*}
name=${name//@HOST@/${host^^}}

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d /tmp/lumavex-interop.XXXXXX)
fi

ip link set lo up
ip link set lo multicast on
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
  if [ -n "$sender" ]; then
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
  fi
  stop_private_wine
  [ $veth = 1 ] && stop_private_mdns
  [ -n "$keep" ] || rm -rf "$work"
  return 0
}
trap finish EXIT
if [ $veth = 1 ]; then
  . "$here/../engine/ndi/private_mdns.sh"
  start_private_mdns v0
fi
start_private_wine "$dir"

# A sender may leave what its picture check needs in the case's folder.
LUMAVEX_INTEROP_WORK=$work "$@" > "$work/sender.log" 2>&1 &
sender=$!
if [ -n "$address" ]; then
  port=${address##*:}
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$port")" ] && break
    kill -0 "$sender" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$(ss -Hltn "sport = :$port")" ] || {
    cat "$work/sender.log" >&2
    fail "the sender does not listen on port $port"
  }
  how=(--address "$address")
else
  how=(--name "$name" --find-seconds 20)
fi
if [ $veth = 1 ]; then how+=(--no-udp-unicast); fi

cd "$work"
status=0
wine "$exe" "${how[@]}" --seconds "$seconds" --summary --save picture.ppm \
  --save-after "$save_after" > receiver.raw 2>&1 || status=$?
# A Windows program ends its lines with CR LF.
tr -d '\r' < receiver.raw > receiver.log
cat receiver.log
kill "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true
sender=""
# Read once the sender has ended, so that one that reports on its way out is heard.
sender_last=$(grep -v '^[[:space:]]*$' sender.log | tail -n 1 || true)
echo "sender: $sender_last"
[ $status = 0 ] || fail "the official receiver exited with status $status"

summary=$(grep '^summary ' receiver.log | tail -n 1 || true)
[ -n "$summary" ] || fail "the official receiver printed no summary"
value_of() { printf '%s\n' "$summary" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1; }
failures=0
numeric='^-?[0-9]+([.][0-9]+)?$'
for check in "${expects[@]}"; do
  read -r key op want <<< "$check"
  have=$(value_of "$key")
  if [[ $have =~ $numeric && $want =~ $numeric ]]; then
    awk -v a="$have" -v b="$want" -v op="$op" 'BEGIN {
      a += 0; b += 0; ok = 0
      if (op == "=") ok = a == b; else if (op == "!=") ok = a != b
      else if (op == "<") ok = a < b; else if (op == "<=") ok = a <= b
      else if (op == ">") ok = a > b; else if (op == ">=") ok = a >= b
      exit !ok }' && continue
  else
    case $op in
      =) [ "$have" = "$want" ] && continue ;;
      !=) [ "$have" != "$want" ] && continue ;;
    esac
  fi
  echo "FAIL: wanted $key $op $want, the official receiver has $key=${have:-(none)}" >&2
  failures=$((failures + 1))
done
for line in "${expect_lines[@]}"; do
  grep -Eq -- "$line" receiver.log && continue
  echo "FAIL: no line of the official receiver's output matches /$line/" >&2
  failures=$((failures + 1))
done
for pattern in "${sender_expects[@]}"; do
  printf '%s\n' "$sender_last" | grep -Eq -- "$pattern" && continue
  echo "FAIL: the sender's last line does not match /$pattern/" >&2
  failures=$((failures + 1))
done
if [ -n "$picture_check" ]; then
  if [ ! -f picture.ppm ]; then
    echo "FAIL: the official receiver saved no picture" >&2
    failures=$((failures + 1))
  elif ! $picture_check picture.ppm; then
    echo "FAIL: the saved picture is not what was sent" >&2
    failures=$((failures + 1))
  fi
fi
[ $failures = 0 ] || exit 1
echo PASS
