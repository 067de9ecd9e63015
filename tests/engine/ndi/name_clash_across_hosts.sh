#!/usr/bin/env bash
# Two hosts publish the same source name: the one that comes second takes the next name
# ("HOST (NAME 2)"), as NDI senders do and Avahi recommends, and receivers see both. The hosts are two network namespaces made
# here, joined by a veth pair on a private subnet, each with its own bus and avahi-daemon;
# nothing leaves them. Exits 77 (skipped) where no namespace can be made.
#
#   name_clash_across_hosts.sh BIN_DIR
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
host=$(hostname)
host=${host%%.*}
name="${host^^} (Clash)"
next="${host^^} (Clash 2)"

case "${LUMAVEX_CLASH_HOST:-}" in
  "")
    if ! unshare --net --mount --uts true 2>/dev/null; then
      echo "name_clash_across_hosts: cannot make network namespaces here; skipped" >&2
      exit 77
    fi
    exec unshare --net --mount env LUMAVEX_CLASH_HOST=ours "$0" "$@"
    ;;
  theirs)
    # The other host: its own name on the link, and a source called like ours, published
    # before ours is.
    hostname other-host
    ip link set lo up
    for _ in $(seq 200); do ip link show veth-theirs > /dev/null 2>&1 && break; sleep 0.05; done
    ip addr add 10.77.0.2/24 dev veth-theirs
    ip link set veth-theirs up
    . "$here/private_mdns.sh"
    trap stop_private_mdns EXIT
    start_private_mdns veth-theirs
    avahi-publish -s "$name" _ndi._tcp 5961 groups=public &
    publisher=$!
    # Until our side is done with us.
    while [ ! -e "$LUMAVEX_CLASH_DONE" ]; do sleep 0.1; done
    kill $publisher
    wait $publisher 2>/dev/null || true
    exit 0
    ;;
esac

# Our host.
ip link set lo up
done_flag=$(mktemp -u /tmp/lumavex-clash.XXXXXX)
LUMAVEX_CLASH_HOST=theirs LUMAVEX_CLASH_DONE=$done_flag \
  unshare --net --mount --uts "$0" "$@" &
theirs=$!
# Move the link only once the other host has its own network namespace: before that, its
# process is still in ours and the link would stay here.
ours_ns=$(readlink /proc/self/ns/net)
for _ in $(seq 200); do
  their_ns=$(readlink "/proc/$theirs/ns/net" 2>/dev/null || true)
  [ -n "$their_ns" ] && [ "$their_ns" != "$ours_ns" ] && break
  sleep 0.05
done
ip link add veth-ours type veth peer name veth-theirs
ip link set veth-theirs netns "$theirs"
ip addr add 10.77.0.1/24 dev veth-ours
ip link set veth-ours up
. "$here/private_mdns.sh"
sender=""
finish() {
  [ -n "$sender" ] && kill "$sender" 2>/dev/null && wait "$sender" 2>/dev/null
  touch "$done_flag"
  wait "$theirs" 2>/dev/null || true
  rm -f "$done_flag"
  stop_private_mdns
}
trap finish EXIT
start_private_mdns veth-ours

seen() { "$bin/lumavex-receive" --list --seconds 1 2>/dev/null || true; }
for _ in $(seq 30); do
  case $(seen) in *"\"$name\""*10.77.0.2*) break ;; esac
done
case $(seen) in
  *"\"$name\""*10.77.0.2*) ;;
  *) echo "FAIL: the other host's source is not seen" >&2; exit 1 ;;
esac

out=$(mktemp)
"$bin/lumavex-send-pattern" --bind 10.77.0.1 --size 640x360 --name Clash --seconds 60 \
  > "$out" 2>&1 &
sender=$!
listed=""
# The line that lists a source of exactly this name, in quotes.
line_of() { printf '%s\n' "$listed" | grep -F "\"$1\"" | head -n 1 || true; }
# A one-second browse may miss one of the two: look again until both names are listed.
for _ in $(seq 30); do
  listed=$(seen)
  [ -n "$(line_of "$name")" ] && [ -n "$(line_of "$next")" ] && break
done
echo "$listed"
cat "$out"
plain=$(line_of "$name")
alternative=$(line_of "$next")
# Under load either host may be the one that meets the clash; what matters is that the one
# that does takes the next name and both stay visible, one at each address.
case "$plain|$alternative" in
  *10.77.0.1*"|"*10.77.0.2* | *10.77.0.2*"|"*10.77.0.1*) ;;
  *) echo "FAIL: the two sources are not both listed under distinct names" >&2; exit 1 ;;
esac
case $alternative in
  *10.77.0.1*)
    grep -q -F -e "published as \"$next\"" -e "publishing as \"$next\"" "$out" || {
      echo "FAIL: the sender does not say it took the alternative name" >&2
      exit 1
    }
    ;;
esac
rm -f "$out"
echo PASS
