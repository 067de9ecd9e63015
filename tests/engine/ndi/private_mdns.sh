# Sourced by the scripts that test discovery inside network namespaces of their own: starts and
# stops a private D-Bus system bus and an avahi-daemon limited to one interface. Call only
# inside a network and mount namespace made for the test.

# start_private_mdns INTERFACE [--no-avahi]
# Exports DBUS_SYSTEM_BUS_ADDRESS and LUMAVEX_MDNS_AVAHI_CONF (for starting the daemon later).
start_private_mdns() {
  local interface=$1 avahi=${2:-}
  mdns_work=$(mktemp -d /tmp/lumavex-mdns.XXXXXX)
  # avahi-daemon keeps its pid file and client socket here; a tmpfs in our own mount
  # namespace hides the machine's daemon and keeps ours from being seen.
  mkdir -p /run/avahi-daemon
  mount -t tmpfs tmpfs /run/avahi-daemon
  cat > "$mdns_work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$mdns_work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat > "$mdns_work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  dbus-daemon --config-file="$mdns_work/bus.conf" --fork --print-pid > "$mdns_work/dbus.pid"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$mdns_work/bus"
  export LUMAVEX_MDNS_AVAHI_CONF="$mdns_work/avahi.conf"
  if [ "$avahi" = --no-avahi ]; then
    export LUMAVEX_MDNS_WITHOUT_DAEMON=1
    return 0
  fi
  avahi-daemon --daemonize --no-chroot --no-drop-root --no-rlimits -f "$mdns_work/avahi.conf"
  local _
  for _ in $(seq 100); do
    avahi-daemon --check 2>/dev/null && return 0
    sleep 0.05
  done
  echo "private_mdns: avahi-daemon did not start" >&2
  return 1
}

stop_private_mdns() {
  if [ -f /run/avahi-daemon/pid ]; then kill "$(cat /run/avahi-daemon/pid)" 2>/dev/null || true; fi
  if [ -n "${mdns_work:-}" ] && [ -f "$mdns_work/dbus.pid" ]; then
    kill "$(cat "$mdns_work/dbus.pid")" 2>/dev/null || true
  fi
  umount /run/avahi-daemon 2>/dev/null || true
  [ -n "${mdns_work:-}" ] && rm -rf "$mdns_work"
  return 0
}
