# Sourced by scripts that run the whole program outside the C++ fixtures (the interop cases, the
# program benchmark): a private Xvfb and a private PulseAudio whose only sink is a null one, in a
# folder of the caller's, so that nothing reaches a real display or sound device.
#
#   start_xvfb WORK WIDTHxHEIGHT   exports DISPLAY; the server's pid in xvfb_pid
#   start_pulseaudio WORK          exports PULSE_SERVER and PULSE_CLIENTCONFIG; pid in pulse_pid
#   stop_pids PID...               stops what was started, the last first, and waits for it
#
# Both start_ functions return 1, with the server stopped and its log on standard error, when
# it does not come up. Otherwise the caller stops them (stop_pids) and removes WORK.

start_xvfb() {
  local work=$1 size=$2 _
  Xvfb -screen 0 "${size}x24" -nolisten tcp -noreset -displayfd 3 3> "$work/display" \
    > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2> /dev/null || break
    sleep 0.05
  done
  if [ ! -s "$work/display" ]; then
    kill "$xvfb_pid" 2> /dev/null || true
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
}

start_pulseaudio() {
  local work=$1 _
  mkdir -p -m 700 "$work/pulse/home" "$work/pulse/runtime" "$work/pulse/state"
  echo "autospawn = no" > "$work/pulse/client.conf"
  # -n: only the modules named here, so nothing reaches a real sound device.
  HOME=$work/pulse/home XDG_RUNTIME_DIR=$work/pulse/runtime PULSE_RUNTIME_PATH=$work/pulse/runtime \
    PULSE_STATE_PATH=$work/pulse/state DISPLAY="" DBUS_SESSION_BUS_ADDRESS="" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=lumavex_null rate=48000" \
    -L module-default-device-restore > "$work/pulseaudio.log" 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER=unix:$work/pulse/native PULSE_CLIENTCONFIG=$work/pulse/client.conf
  for _ in $(seq 100); do
    pactl info > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  kill "$pulse_pid" 2> /dev/null || true
  echo "pulseaudio did not start:" >&2
  cat "$work/pulseaudio.log" >&2
  return 1
}

stop_pids() {
  local i
  # The last started first: the program before the servers it uses.
  for ((i = $#; i >= 1; i--)); do kill "${!i}" 2> /dev/null || true; done
  wait 2> /dev/null || true
}
