# Sourced by the interop scripts: puts them in a network and mount namespace of their own, and
# runs the official NDI runtimes there as peers, either kind:
#   wine    the 3.5.9 runtime for Windows (official_runtime.sh), under a Wine server of its own.
#           Wine's sockets are made by its wineserver, so a server started in another namespace
#           (the machine's, or another test's) would carry the runtime's traffic out of ours.
#           Clients find the server by a path: upstream Wine uses /tmp/.wine-UID, Debian's a
#           folder /tmp/wine-XXXXXX named in the prefix's file "wineserver". A tmpfs over each,
#           in our own mount namespace, hides any other server, and the one started here is
#           seen by nothing else.
#   native  the 6.3 runtime for Linux (official_runtime6.sh), run directly. It talks to Avahi
#           over the D-Bus system bus, whose socket is a path that a network namespace does not
#           hide: a tmpfs over /run/dbus hides the machine's bus, so that the runtime reaches
#           only a private one (tests/engine/ndi/private_mdns.sh) or none, and never announces
#           or looks through the machine's Avahi. Its programs keep their settings under a HOME
#           of their own in the caller's folder (official_home); the rest of the case keeps its
#           HOME. Each sender and receiver also holds a lock file named after it in /tmp
#           (NTK_SEND_name, NTK_RECV_name), which a network namespace does not separate either:
#           while one runs, another of the same name cannot start on the machine. Ours are
#           removed when the peer stops.

# enter_private_namespace WHO SCRIPT [ARGUMENTS...]: runs SCRIPT again inside a network and mount
# namespace of its own, unless this already is one; WHO names the caller in the error.
enter_private_namespace() {
  local who=$1
  shift
  [ "${LUMAVEX_INTEROP_NAMESPACE:-}" = 1 ] && return 0
  if ! unshare --net --mount true 2>/dev/null; then
    echo "$who: cannot make a private network namespace here (needs root or user" \
      "namespaces); the official runtimes run nowhere else" >&2
    exit 1
  fi
  exec unshare --net --mount env LUMAVEX_INTEROP_NAMESPACE=1 "$@"
}

# wait_for_listener PORT PID: waits up to 30 s for a TCP listener on PORT in this namespace, or
# until PID, the process that should open it, ends. Fails when there is none. The whole program
# takes about 7 s to listen on an idle machine (a private X server and sound server first).
wait_for_listener() {
  local port=$1 pid=$2 _
  for _ in $(seq 600); do
    [ -n "$(ss -Hltn "sport = :$port")" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$(ss -Hltn "sport = :$port")" ]
}

# official_runtime_kind DIR: "wine" or "native", by what DIR holds; fails for neither.
official_runtime_kind() {
  if [ -f "$1/runtime/official_receive.exe" ]; then
    echo wine
  elif [ -f "$1/runtime/libndi.so.6" ] && [ -x "$1/runtime/official_receive" ]; then
    echo native
  else
    echo "private_peer: no official runtime in $1; run official_runtime.sh or" \
      "official_runtime6.sh on it first" >&2
    return 1
  fi
}

# start_official_peer DIR WORK: makes the runtime in DIR ready to run here, WORK being a folder of
# the caller's for what it keeps; sets official_kind and official_run, the command prefix that
# runs one of its programs by name (official_receive, official_send).
start_official_peer() {
  local dir
  dir=$(cd "$1" && pwd)
  official_kind=$(official_runtime_kind "$dir") || return 1
  if [ "$official_kind" = wine ]; then
    start_private_wine "$dir"
    official_run=(run_official_wine "$dir/runtime")
  else
    start_private_native "$2"
    official_run=(run_official_native "$dir/runtime")
  fi
}

stop_official_peer() {
  stop_private_wine
  stop_private_native
}

# A Windows program ends its lines with CR LF; the scripts read LF.
run_official_wine() {
  local runtime=$1 program=$2
  shift 2
  wine "$runtime/$program.exe" "$@" 2>&1 | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

run_official_native() {
  local runtime=$1 program=$2
  shift 2
  HOME=$official_home "$runtime/$program" "$@" 2>&1
}

# start_private_native WORK: the native runtime's home in WORK/home (official_home), and the
# machine's D-Bus system bus out of its reach.
start_private_native() {
  mkdir -p -m 0700 "$1/home"
  official_home=$(cd "$1/home" && pwd)
  if [ -d /run/dbus ]; then
    mount -t tmpfs -o mode=0755 tmpfs /run/dbus
    private_native_mounts=(/run/dbus)
  fi
}

stop_private_native() {
  local mounted
  for mounted in "${private_native_mounts[@]}"; do umount "$mounted" 2>/dev/null || true; done
  private_native_mounts=()
  # The names official_receive and official_send use; a receiver of sound alone adds " A".
  [ "${official_kind:-}" = native ] &&
    rm -f "/tmp/NTK_RECV_Lumavex Interop"* "/tmp/NTK_SEND_Interop Pattern"
  return 0
}

# start_private_wine DIR: DIR is where official_runtime.sh made the runtime and prefix.
start_private_wine() {
  local dir prefix name
  dir=$(cd "$1" && pwd)
  prefix=$dir/wineprefix
  # A prefix about to be made gets its server folder's name now, so that its first server,
  # wineboot's, is private too.
  mkdir -p "$prefix"
  if [ ! -f "$prefix/wineserver" ]; then
    name=$(basename "$(mktemp -u /tmp/wine-XXXXXX)")
    printf '%s' "$name" > "$prefix/wineserver"
    chmod 0400 "$prefix/wineserver"
  fi
  name=$(cat "$prefix/wineserver")
  if [[ ! $name =~ ^wine-[A-Za-z0-9]+$ ]]; then
    echo "private_peer: $prefix/wineserver names no server folder" >&2
    return 1
  fi
  private_wine_servers=("/tmp/.wine-$(id -u)" "/tmp/$name")
  local servers
  for servers in "${private_wine_servers[@]}"; do
    mkdir -p -m 0700 "$servers"
    mount -t tmpfs -o mode=0700 tmpfs "$servers"
  done
  export WINEPREFIX=$prefix
  # Quiet, no Mono or Gecko installers, and no display: CI has none, and nothing here draws.
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}

stop_private_wine() {
  [ -n "${WINEPREFIX:-}" ] && [ ${#private_wine_servers[@]} -gt 0 ] || return 0
  # Ends our server and waits for it, so that it is not still saving the registry when the
  # next one starts on the same prefix.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  local servers
  for servers in "${private_wine_servers[@]}"; do umount "$servers" 2>/dev/null || true; done
  private_wine_servers=()
  return 0
}

private_wine_servers=()
private_native_mounts=()
