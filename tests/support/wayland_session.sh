# Sourced by tests that need a Wayland desktop with the screen-cast portal: everything a GNOME or
# KDE session would give a program, started privately in a folder of the caller's and as root
# without a display, so that nothing reaches a real desktop, bus or sound device:
#
#   a session D-Bus (no activation: only what is started here is on it), PipeWire, WirePlumber,
#   pipewire-pulse with a null sink as the default output, headless sway with two outputs, HEADLESS-1 (1280x720 at 0,0) and HEADLESS-2
#   (1920x1080 at 1280,0), each a plain colour, xdg-desktop-portal-wlr, whose output chooser
#   prints what the file WORK/choose holds, and xdg-desktop-portal.
#
#   start_wayland_session WORK [--no-portal]
#       starts them all (the portal's front end not with --no-portal), exports what a client
#       needs (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY, SWAYSOCK,
#       PULSE_SERVER, XDG_SESSION_TYPE) and writes the same as NAME=VALUE lines to WORK/env;
#       the pids go to WORK/pids, the last started last. Returns 1, with what failed and its
#       log on standard error, when something does not come up (what did come up is stopped).
#   stop_wayland_session WORK   stops what start_wayland_session started, the last first
#
# Every daemon logs to WORK/NAME.log. The caller removes WORK. Nothing here uses the network:
# the bus, PipeWire, the pulse server and Wayland all listen on sockets in WORK.

. "$(dirname "${BASH_SOURCE[0]}")/stand_ins.sh"

wayland_session_colour_1='#c87814'  # HEADLESS-1
wayland_session_colour_2='#1478c8'  # HEADLESS-2

# _wayland_start WORK NAME READY COMMAND...: starts COMMAND in the background, logging to
# WORK/NAME.log, and waits up to 10 s for READY (shell code) to succeed while it lives. When it
# does not, says so with the log, stops everything started so far and returns 1.
_wayland_start() {
  local work=$1 name=$2 ready=$3 pid _
  shift 3
  "$@" > "$work/$name.log" 2>&1 &
  pid=$!
  echo "$pid" >> "$work/pids"
  for _ in $(seq 200); do
    eval "$ready" > /dev/null 2>&1 && return 0
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  echo "wayland session: $name did not come up:" >&2
  tail -n 40 "$work/$name.log" >&2
  stop_wayland_session "$work"
  return 1
}

_wayland_bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

_wayland_outputs_ready() {
  local outputs
  outputs=$(swaymsg -t get_outputs -r) || return 1
  grep -q '"HEADLESS-2"' <<< "$outputs" && grep -q '"width": 1920' <<< "$outputs"
}

start_wayland_session() {
  local work=$1 portal=yes
  [ "${2:-}" = --no-portal ] && portal=no
  : > "$work/pids"
  : > "$work/env"
  mkdir -p -m 700 "$work/runtime" "$work/config" "$work/state" "$work/data" "$work/portals"
  # Every daemon gets the same private folders, and none a display or a bus of the caller's.
  export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
  export XDG_DATA_HOME=$work/data XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
  export PIPEWIRE_RUNTIME_DIR=$work/runtime
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK PULSE_SERVER PULSE_CLIENTCONFIG DBUS_SYSTEM_BUS_ADDRESS

  # The bus: a session bus of our own that starts nothing by itself.
  cat > "$work/bus.conf" << EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  _wayland_start "$work" dbus 'test -S "$work/runtime/bus"' \
    dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile || return 1
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/runtime/bus

  # PipeWire, its session manager and its PulseAudio service.
  _wayland_start "$work" pipewire 'test -S "$work/runtime/pipewire-0"' pipewire || return 1
  _wayland_start "$work" wireplumber 'pw-cli ls Client | grep -q -i wireplumber' wireplumber ||
    return 1
  export PULSE_SERVER=unix:$work/runtime/pulse/native
  _wayland_start "$work" pipewire-pulse 'pactl info' pipewire-pulse || return 1
  # No sound card here: a null sink is the default output, so that its monitor is the loopback.
  if ! pactl load-module module-null-sink sink_name=lumavex_null > /dev/null ||
    ! pactl set-default-sink lumavex_null; then
    echo "wayland session: pipewire-pulse made no null sink" >&2
    stop_wayland_session "$work"
    return 1
  fi

  # The compositor: no GPU (pixman), no input devices, no XWayland; two outputs of different
  # sizes, each one colour (swaybg draws it). Sway refuses to run as root, so it runs as nobody,
  # in a runtime folder of its own that the others reach by the socket's full path.
  local sway_dir=$work/sway sway_user=nobody socket
  chmod 711 "$work"
  mkdir -p -m 700 "$sway_dir"
  chown "$sway_user:" "$sway_dir"
  cat > "$sway_dir/sway.conf" << EOF
xwayland disable
output HEADLESS-1 mode 1280x720 position 0 0 bg $wayland_session_colour_1 solid_color
output HEADLESS-2 mode 1920x1080 position 1280 0 bg $wayland_session_colour_2 solid_color
EOF
  chmod 644 "$sway_dir/sway.conf"
  _wayland_start "$work" sway 'ls "$sway_dir"/sway-ipc.*.sock' \
    env -u DBUS_SESSION_BUS_ADDRESS HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir" \
    XDG_CONFIG_HOME="$sway_dir" WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setpriv --reuid="$sway_user" --regid="$(id -g "$sway_user")" --clear-groups \
    sway --config "$sway_dir/sway.conf" || return 1
  SWAYSOCK=$(ls "$sway_dir"/sway-ipc.*.sock | head -n 1)
  socket=$(cd "$sway_dir" && ls wayland-* | grep -v '\.lock$' | head -n 1)
  export SWAYSOCK WAYLAND_DISPLAY=$sway_dir/$socket
  local _
  for _ in $(seq 200); do
    _wayland_outputs_ready && break
    sleep 0.05
  done
  _wayland_outputs_ready || {
    echo "wayland session: sway made no second output" >&2
    stop_wayland_session "$work"
    return 1
  }

  # The portal's wlroots back end; its chooser answers with what WORK/choose says. Without
  # XDPW_PERSIST_MODE it lets no choice persist, and gives no restore token.
  printf '#!/bin/sh\ncat "%s/choose"\n' "$work" > "$work/chooser"
  chmod +x "$work/chooser"
  [ -f "$work/choose" ] || echo HEADLESS-1 > "$work/choose"
  cat > "$work/xdpw.conf" << EOF
[screencast]
chooser_type=simple
chooser_cmd=$work/chooser
EOF
  _wayland_start "$work" xdg-desktop-portal-wlr \
    '_wayland_bus_has org.freedesktop.impl.portal.desktop.wlr' \
    env XDPW_PERSIST_MODE=permanent /usr/libexec/xdg-desktop-portal-wlr --replace \
    --loglevel=DEBUG --config="$work/xdpw.conf" || return 1

  if [ "$portal" = yes ]; then
    # The front end finds its back ends in this folder; with nothing activated on the bus, the
    # permission store (restore tokens live there) is started by hand too.
    cat > "$work/portals/wlr.portal" << EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.wlr
Interfaces=org.freedesktop.impl.portal.ScreenCast;
UseIn=sway
EOF
    _wayland_start "$work" xdg-permission-store \
      '_wayland_bus_has org.freedesktop.impl.portal.PermissionStore' \
      /usr/libexec/xdg-permission-store --replace || return 1
    _wayland_start "$work" xdg-desktop-portal '_wayland_bus_has org.freedesktop.portal.Desktop' \
      env XDG_DESKTOP_PORTAL_DIR="$work/portals" /usr/libexec/xdg-desktop-portal --replace \
      --verbose || return 1
  fi

  local name
  for name in DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    WAYLAND_DISPLAY SWAYSOCK PULSE_SERVER PIPEWIRE_RUNTIME_DIR; do
    echo "$name=${!name}" >> "$work/env"
  done
}

stop_wayland_session() {
  local work=$1
  [ -f "$work/pids" ] || return 0
  # shellcheck disable=SC2046
  stop_pids $(cat "$work/pids")
  : > "$work/pids"
}
