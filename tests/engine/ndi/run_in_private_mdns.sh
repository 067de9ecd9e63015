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

start_avahi=1
if [ "${1:-}" = --no-avahi ]; then
  start_avahi=0
  shift
fi

ip link set lo up
ip link set lo multicast on

work=$(mktemp -d /tmp/lumavex-mdns.XXXXXX)
# avahi-daemon keeps its pid file and client socket here; a tmpfs in our own mount namespace
# hides the machine's daemon and keeps ours from being seen.
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF

dbus_pid=""
cleanup() {
  if [ -f /run/avahi-daemon/pid ]; then kill "$(cat /run/avahi-daemon/pid)" 2>/dev/null || true; fi
  if [ -n "$dbus_pid" ]; then kill "$dbus_pid" 2>/dev/null || true; fi
  umount /run/avahi-daemon 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

dbus-daemon --config-file="$work/bus.conf" --fork --print-pid > "$work/dbus.pid"
dbus_pid=$(cat "$work/dbus.pid")
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
export LUMAVEX_MDNS_AVAHI_CONF="$work/avahi.conf"
if [ "$start_avahi" = 1 ]; then
  avahi-daemon --daemonize --no-chroot --no-drop-root --no-rlimits -f "$work/avahi.conf"
  for _ in $(seq 100); do
    avahi-daemon --check 2>/dev/null && break
    sleep 0.05
  done
  if ! avahi-daemon --check 2>/dev/null; then
    echo "run_in_private_mdns: avahi-daemon did not start" >&2
    exit 1
  fi
else
  export LUMAVEX_MDNS_WITHOUT_DAEMON=1
fi

status=0
"$@" || status=$?
exit $status
