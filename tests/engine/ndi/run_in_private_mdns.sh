#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only loopback, with its own D-Bus
# system bus and avahi-daemon, so that mDNS announcements and queries never reach a real
# network. Exits 77, which CTest reports as skipped, where no namespace can be made.
#
#   run_in_private_mdns.sh [--no-avahi] COMMAND [ARGUMENTS...]
#
# --no-avahi starts the bus but not the daemon, as on a desktop without Avahi. The command
# finds the daemon's configuration in LUMAVEX_MDNS_AVAHI_CONF, to start one itself:
#   avahi-daemon --daemonize --no-chroot --no-drop-root --no-rlimits -f "$LUMAVEX_MDNS_AVAHI_CONF"
set -euo pipefail

if [ "${LUMAVEX_PRIVATE_MDNS:-}" != 1 ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "run_in_private_mdns: cannot make a private network namespace here; skipped" >&2
    exit 77
  fi
  exec unshare --net --mount env LUMAVEX_PRIVATE_MDNS=1 "$0" "$@"
fi

avahi=""
if [ "${1:-}" = --no-avahi ]; then
  avahi=--no-avahi
  shift
fi

ip link set lo up
ip link set lo multicast on
. "$(dirname "$0")/private_mdns.sh"
trap stop_private_mdns EXIT
start_private_mdns lo $avahi

status=0
"$@" || status=$?
exit $status
