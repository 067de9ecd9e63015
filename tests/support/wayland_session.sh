# Sourced by tests that need a Wayland desktop with the screen-cast portal: everything a GNOME or
# sway session would give a program, started privately in a folder of the caller's and as root
# without a display, so that nothing reaches a real desktop, bus or sound device:
#
#   a session D-Bus (no activation: only what is started here is on it), PipeWire, WirePlumber,
#   pipewire-pulse with a null sink as the default output, and one of two desktops, each with
#   two monitors, monitor 1 (1280x720 at 0,0, the primary) and monitor 2 (1920x1080 at 1280,0):
#
#   sway     headless sway (HEADLESS-1, HEADLESS-2), each output a plain colour;
#            xdg-desktop-portal-wlr, whose output chooser prints what the file WORK/choose holds.
#            Without a GPU it refuses to cast (it wants DMA-BUFs).
#   gnome    headless mutter (Meta-0, Meta-1; software rendering, so it casts in shared memory),
#            Xwayland with --xwayland, a full-screen picture on each monitor
#            (desktop_picture.py, steered through WORK/picture), the accessibility bus,
#            xdg-desktop-portal-gnome, whose dialog portal_dialog.py answers.
#
#   and, unless left out, the permission store and xdg-desktop-portal.
#
#   start_wayland_session WORK [--desktop sway|gnome] [--no-portal] [--xwayland]
#       starts them all (sway when no desktop is named), exports what a client needs
#       (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY, PULSE_SERVER,
#       XDG_SESSION_TYPE, and SWAYSOCK or DISPLAY and XAUTHORITY) and writes the same as
#       NAME=VALUE lines to WORK/env; the pids go to WORK/pids, the last started last, and each
#       to WORK/NAME.pid. Returns 1, with what failed and its log on standard error, when
#       something does not come up (what did come up is stopped).
#   stop_wayland_session WORK   stops what start_wayland_session started, the last first
#   wayland_session_grant WORK N
#       (gnome) puts a restore token for monitor N (1 or 2) in the permission store, as the
#       portal does when a person shares that monitor and lets the choice be kept; prints it
#   wayland_session_end_casts WORK
#       (gnome) ends every screen cast the portal runs, as GNOME's "stop sharing" does; prints
#       how many
#
# Every daemon logs to WORK/NAME.log. The caller removes WORK. Nothing here uses the network:
# the bus, PipeWire, the pulse server and Wayland all listen on sockets in WORK.

. "$(dirname "${BASH_SOURCE[0]}")/stand_ins.sh"

wayland_session_colour_1='c87814'  # monitor 1
wayland_session_colour_2='1478c8'  # monitor 2
_wayland_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# _wayland_start WORK NAME READY COMMAND...: starts COMMAND in the background, logging to
# WORK/NAME.log, and waits up to 15 s for READY (shell code) to succeed while it lives. When it
# does not, says so with the log, stops everything started so far and returns 1.
_wayland_start() {
  local work=$1 name=$2 ready=$3 pid _
  shift 3
  "$@" > "$work/$name.log" 2>&1 &
  pid=$!
  echo "$pid" >> "$work/pids"
  echo "$pid" > "$work/$name.pid"
  for _ in $(seq 300); do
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

_wayland_fail() {
  echo "wayland session: $2" >&2
  stop_wayland_session "$1"
  return 1
}

start_wayland_session() {
  local work=$1 desktop=sway portal=yes xwayland=no
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --desktop)
        desktop=$2
        shift
        ;;
      --no-portal) portal=no ;;
      --xwayland) xwayland=yes ;;
      *)
        echo "wayland session: unknown option $1" >&2
        return 1
        ;;
    esac
    shift
  done
  : > "$work/pids"
  : > "$work/env"
  mkdir -p -m 700 "$work/runtime" "$work/config" "$work/state" "$work/data" "$work/cache" \
    "$work/home" "$work/portals"
  # Every daemon gets the same private folders, and none a display or a bus of the caller's.
  export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
  export XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
  export XDG_SESSION_TYPE=wayland PIPEWIRE_RUNTIME_DIR=$work/runtime
  unset DISPLAY XAUTHORITY WAYLAND_DISPLAY SWAYSOCK PULSE_SERVER PULSE_CLIENTCONFIG \
    DBUS_SYSTEM_BUS_ADDRESS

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
    _wayland_fail "$work" "pipewire-pulse made no null sink"
    return 1
  fi

  case $desktop in
    sway) _wayland_sway "$work" || return 1 ;;
    gnome) _wayland_gnome "$work" "$xwayland" || return 1 ;;
    *)
      _wayland_fail "$work" "no desktop called $desktop"
      return 1
      ;;
  esac

  if [ "$portal" = yes ]; then
    # With nothing activated on the bus, the permission store (restore tokens live there) is
    # started by hand too.
    _wayland_start "$work" xdg-permission-store \
      '_wayland_bus_has org.freedesktop.impl.portal.PermissionStore' \
      /usr/libexec/xdg-permission-store --replace || return 1
    if [ "$desktop" = gnome ]; then _wayland_gnome_portal "$work" || return 1; fi
    # The front end finds its back end in WORK/portals, where the desktop put it.
    _wayland_start "$work" xdg-desktop-portal '_wayland_bus_has org.freedesktop.portal.Desktop' \
      env XDG_DESKTOP_PORTAL_DIR="$work/portals" /usr/libexec/xdg-desktop-portal --replace \
      --verbose || return 1
  fi

  local name
  for name in DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    WAYLAND_DISPLAY SWAYSOCK DISPLAY XAUTHORITY PULSE_SERVER PIPEWIRE_RUNTIME_DIR; do
    if [ -n "${!name:-}" ]; then echo "$name=${!name}" >> "$work/env"; fi
  done
  return 0
}

_wayland_sway_outputs_ready() {
  local outputs
  outputs=$(swaymsg -t get_outputs -r) || return 1
  grep -q '"HEADLESS-2"' <<< "$outputs" && grep -q '"width": 1920' <<< "$outputs"
}

# Headless sway: no GPU (pixman), no input devices, no XWayland; each output one colour (swaybg
# draws it). Sway refuses to run as root, so it runs as nobody, in a runtime folder of its own
# that the others reach by the socket's full path.
_wayland_sway() {
  local work=$1 sway_dir=$1/sway sway_user=nobody socket _
  export XDG_CURRENT_DESKTOP=sway
  chmod 711 "$work"
  mkdir -p -m 700 "$sway_dir"
  chown "$sway_user:" "$sway_dir"
  cat > "$sway_dir/sway.conf" << EOF
xwayland disable
output HEADLESS-1 mode 1280x720 position 0 0 bg #$wayland_session_colour_1 solid_color
output HEADLESS-2 mode 1920x1080 position 1280 0 bg #$wayland_session_colour_2 solid_color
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
  for _ in $(seq 200); do
    _wayland_sway_outputs_ready && break
    sleep 0.05
  done
  if ! _wayland_sway_outputs_ready; then
    _wayland_fail "$work" "sway made no second output"
    return 1
  fi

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
  cat > "$work/portals/wlr.portal" << EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.wlr
Interfaces=org.freedesktop.impl.portal.ScreenCast;
UseIn=sway
EOF
}

_wayland_display_config() {
  gdbus call --session --dest org.gnome.Mutter.DisplayConfig \
    --object-path /org/gnome/Mutter/DisplayConfig \
    --method "org.gnome.Mutter.DisplayConfig.$1" "${@:2}"
}

# Headless mutter with two virtual monitors, laid out through its display configuration as a
# person would in Settings; with Xwayland when asked. Mutter hands its WAYLAND_DISPLAY, DISPLAY
# and XAUTHORITY to the command it runs, which writes them down and then waits.
_wayland_gnome() {
  local work=$1 xwayland=$2 x11=--no-x11 serial
  export XDG_CURRENT_DESKTOP=GNOME
  [ "$xwayland" = yes ] && x11=
  # shellcheck disable=SC2016
  _wayland_start "$work" mutter \
    'test -s "$work/mutter-env" && _wayland_bus_has org.gnome.Mutter.ScreenCast' \
    mutter --wayland --headless $x11 --virtual-monitor 1280x720 --virtual-monitor 1920x1080 \
    -- sh -c 'printf "DISPLAY=%s\nXAUTHORITY=%s\nWAYLAND_DISPLAY=%s\n" "${DISPLAY:-}" \
      "${XAUTHORITY:-}" "$WAYLAND_DISPLAY" > "$1.part" && mv "$1.part" "$1" && exec sleep infinity' \
    mutter-env "$work/mutter-env" || return 1
  WAYLAND_DISPLAY=$(sed -n 's/^WAYLAND_DISPLAY=//p' "$work/mutter-env")
  export WAYLAND_DISPLAY
  if [ "$xwayland" = yes ]; then
    DISPLAY=$(sed -n 's/^DISPLAY=//p' "$work/mutter-env")
    XAUTHORITY=$(sed -n 's/^XAUTHORITY=//p' "$work/mutter-env")
    if [ -z "$DISPLAY" ]; then
      _wayland_fail "$work" "mutter started no Xwayland"
      return 1
    fi
    export DISPLAY XAUTHORITY
  fi
  serial=$(_wayland_display_config GetCurrentState | sed -n 's/^(uint32 \([0-9]*\),.*/\1/p')
  if ! _wayland_display_config ApplyMonitorsConfig "$serial" 1 \
    "[(0, 0, 1.0, uint32 0, true, [('Meta-0', '1280x720@60.000', @a{sv} {})]),
      (1280, 0, 1.0, uint32 0, false, [('Meta-1', '1920x1080@60.000', @a{sv} {})])]" \
    '@a{sv} {}' > /dev/null; then
    _wayland_fail "$work" "mutter refused the monitor layout"
    return 1
  fi

  # The picture: monitor 1 and 2 in their colours, still.
  printf '1 %s still\n2 %s still\n' "$wayland_session_colour_1" "$wayland_session_colour_2" \
    > "$work/picture"
  _wayland_start "$work" picture 'grep -q ^ready "$work/picture.log"' \
    env GDK_BACKEND=wayland /usr/bin/python3 -u "$_wayland_support/desktop_picture.py" "$work/picture" \
    1280x720="$wayland_session_colour_1" 1920x1080="$wayland_session_colour_2" || return 1
}

_wayland_gnome_casts_monitors() {
  local types
  types=$(gdbus call --session --dest org.freedesktop.impl.portal.desktop.gnome \
    --object-path /org/freedesktop/portal/desktop --method org.freedesktop.DBus.Properties.Get \
    org.freedesktop.impl.portal.ScreenCast AvailableSourceTypes) || return 1
  types=$(sed -n 's/^(<uint32 \([0-9]*\)>,)$/\1/p' <<< "$types")
  [ -n "$types" ] && [ $((types & 1)) = 1 ]
}

# The GNOME back end of the portal, and the accessibility bus its dialog is answered through
# (without that bus the back end has been seen to crash).
_wayland_gnome_portal() {
  local work=$1
  _wayland_start "$work" at-spi-bus '_wayland_bus_has org.a11y.Bus' \
    /usr/libexec/at-spi-bus-launcher --launch-immediately || return 1
  # Ready once it offers monitors: it learns what mutter can cast after it took its name, and
  # the portal's front end reads that offer once, when it starts.
  _wayland_start "$work" xdg-desktop-portal-gnome '_wayland_gnome_casts_monitors' \
    /usr/libexec/xdg-desktop-portal-gnome --replace || return 1
  cat > "$work/portals/gnome.portal" << EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.gnome
Interfaces=org.freedesktop.impl.portal.ScreenCast;
UseIn=gnome
EOF
}

# The token: table "screencast", id = the token, app "" (a host program) = yes, data = the GNOME
# back end's restore data, format 1: (creation, last use, [(stream id, 1 = monitor,
# "vendor:product:serial")]); mutter's virtual monitors are MetaVendor:MetaVirtualMonitor:0x00
# and 0x01.
wayland_session_grant() {
  local monitor=$2 token
  token=$(cat /proc/sys/kernel/random/uuid)
  gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
    --object-path /org/freedesktop/impl/portal/PermissionStore \
    --method org.freedesktop.impl.portal.PermissionStore.Set screencast true "$token" \
    "{'': ['yes']}" \
    "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1,
      <'MetaVendor:MetaVirtualMonitor:0x0$((monitor - 1))'>)])>)>" > /dev/null || return 1
  echo "$token"
}

# The cast sessions are the GNOME back end's: mutter lets only their owner stop them, so the
# back end is told to close them, as it does when mutter ends a cast (GNOME Shell's "stop
# sharing", a monitor that went away); the portal then tells the program the session closed.
wayland_session_end_casts() {
  local path ended=0
  for path in $(gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.gnome \
    --object-path /org/freedesktop/portal/desktop/session --recurse |
    sed -n 's/^ *node \(\/org\/freedesktop\/portal\/desktop\/session\/[^/ ]*\/[^/ ]*\) .*/\1/p'); do
    gdbus call --session --dest org.freedesktop.impl.portal.desktop.gnome --object-path "$path" \
      --method org.freedesktop.impl.portal.Session.Close > /dev/null && ended=$((ended + 1))
  done
  echo "$ended"
}

stop_wayland_session() {
  local work=$1
  [ -f "$work/pids" ] || return 0
  # shellcheck disable=SC2046
  stop_pids $(cat "$work/pids")
  : > "$work/pids"
}
