#!/usr/bin/env bash
# One interop case the other way round: the official NDI 6.3 runtime as the sender
# (official_send: colour bars and a 1 kHz tone) and lumavex-receive as the receiver, connected by
# address inside a private network namespace made here, then checks on what lumavex-receive
# reports.
#
#   official_sender_case.sh RUNTIME_DIR LUMAVEX_RECEIVE [OPTIONS]
#
# RUNTIME_DIR is where official_runtime6.sh made the runtime. Options:
#   --seconds N         how long lumavex-receive receives (default 10)
#   --expect 'KEY OP VALUE'   a check on lumavex-receive's summary line (see interop_case.sh),
#                       e.g. audio_rms_dbfs, the sound's RMS level over the last second
#                       from the last line a second
#   --expect-line ERE   some line of lumavex-receive's output matches ERE
#   --picture-check CMD run CMD FILE.png on the last picture saved; it fails the case by failing
#   --keep DIR          leave the logs and the picture in DIR
#
# The sender's output goes to sender.log, the receiver's to receiver.log and this script's
# standard output; set LUMAVEX_ENGINE_DEBUG=1 for the receiver's engine to say more. Exits 1 on
# any failed check, with the reason on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

. "$here/private_peer.sh"
. "$here/interop_case.sh"
enter_private_namespace official_sender_case "$0" "$@"

[ $# -ge 2 ] || fail "usage: official_sender_case.sh RUNTIME_DIR LUMAVEX_RECEIVE [OPTIONS]"
dir=$(cd "$1" && pwd)
receive=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
seconds=10 picture_check="" keep="" expects=() expect_lines=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --picture-check) picture_check=$2; shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --expect-line) expect_lines+=("$2"); shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) fail "unknown option $1" ;;
  esac
done
[ "$(official_runtime_kind "$dir")" = native ] ||
  fail "$dir holds no native runtime; the official sender needs official_runtime6.sh"

start_case "$keep"
sender=""
trap finish_case EXIT
start_official_peer "$dir" "$work"

cd "$work"
# Started directly, not through official_run, so that $! is the sender itself.
HOME=$official_home "$dir/runtime/official_send" --seconds $((seconds + 30)) > sender.log 2>&1 &
sender=$!
wait_for_listener 5961 "$sender" ||
  { cat sender.log >&2; fail "the official sender does not listen on 5961"; }
echo "listening: $(ss -Hltn | awk '{ print $4 }' | sort | tr '\n' ' ')"

status=0
"$receive" 127.0.0.1:5961 --seconds "$seconds" --summary --save picture.png --every 30 \
  > receiver.log 2>&1 || status=$?
cat receiver.log
stop_sender
echo "sender: $(grep -v '^[[:space:]]*$' sender.log | tail -n 1 || true)"
[ $status = 0 ] || fail "lumavex-receive exited with status $status"

summary=$(grep '^source=' receiver.log | tail -n 1 || true)
[ -n "$summary" ] || fail "lumavex-receive printed no summary"
failures=0
check_summary lumavex-receive "$summary" "${expects[@]}" || failures=$?
check_lines lumavex-receive receiver.log "${expect_lines[@]}" || failures=$((failures + $?))
check_picture lumavex-receive "$picture_check" picture.png || failures=$((failures + 1))
[ $failures = 0 ] || exit 1
echo PASS
