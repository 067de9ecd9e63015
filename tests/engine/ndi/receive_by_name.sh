#!/usr/bin/env bash
# The receiver tool finds a published source by name, as a person would use it. Announces a
# service, so run it only through run_in_private_mdns.sh:
#   run_in_private_mdns.sh receive_by_name.sh BIN_DIR
set -euo pipefail
bin=$1
[ "${LUMAVEX_PRIVATE_MDNS:-}" = 1 ] || { echo "only inside run_in_private_mdns.sh" >&2; exit 1; }

"$bin/lumavex-send-pattern" --bind 127.0.0.1 --size 640x360 --name " Named Pattern" \
  --seconds 60 --quiet > /dev/null &
sender=$!
err=$(mktemp)
trap 'kill $sender 2>/dev/null || true; wait $sender 2>/dev/null || true; rm -f "$err"' EXIT

listed=""
for _ in $(seq 30); do
  listed=$("$bin/lumavex-receive" --list --seconds 1 || true)
  case $listed in *"( Named Pattern)"*) break ;; esac
done
echo "$listed"
case $listed in
  *"( Named Pattern)\""*"127.0.0.1:"*"groups=public"*) ;;
  *) echo "FAIL: --list does not show the source" >&2; exit 1 ;;
esac

# By the part in brackets, ignoring case, as a person types it.
summary=$("$bin/lumavex-receive" " named pattern" --frames 5 --summary --quiet)
echo "$summary"
case $summary in
  *'( Named Pattern)"'*"frames=5 "*"decode_errors=0 "*) ;;
  *) echo "FAIL: receiving by name" >&2; exit 1 ;;
esac

if "$bin/lumavex-receive" "(No Such Source)" --frames 1 2> "$err"; then
  echo "FAIL: an unknown name was accepted" >&2
  exit 1
fi
grep -q 'no source called "(No Such Source)"; found:' "$err" || {
  cat "$err" >&2
  echo "FAIL: an unknown name is not explained" >&2
  exit 1
}
echo PASS
