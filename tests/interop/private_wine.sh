# Sourced by the interop scripts: puts them in a network and mount namespace of their own, and
# gives Wine a server of its own there. Wine's sockets are made by its wineserver, so a server
# started in another namespace (the machine's, or another test's) would carry the official
# runtime's traffic out of ours; a tmpfs over Wine's server folder hides any such server and
# the one started here is seen by nothing else.

# enter_private_namespace WHO SCRIPT [ARGUMENTS...]: runs SCRIPT again inside a network and mount
# namespace of its own, unless this already is one; WHO names the caller in the error.
enter_private_namespace() {
  local who=$1
  shift
  [ "${LUMAVEX_INTEROP_NAMESPACE:-}" = 1 ] && return 0
  if ! unshare --net --mount true 2>/dev/null; then
    echo "$who: cannot make a private network namespace here (needs root or user" \
      "namespaces); the official runtime runs nowhere else" >&2
    exit 1
  fi
  exec unshare --net --mount env LUMAVEX_INTEROP_NAMESPACE=1 "$@"
}

# start_private_wine DIR: DIR is where official_runtime.sh made the runtime and prefix.
start_private_wine() {
  local dir=$1
  local servers=/tmp/.wine-$(id -u)
  mkdir -p "$servers"
  mount -t tmpfs -o mode=0700 tmpfs "$servers"
  export WINEPREFIX=$dir/wineprefix
  # Quiet, no Mono or Gecko installers, and no display: CI has none, and nothing here draws.
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}

stop_private_wine() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  umount "/tmp/.wine-$(id -u)" 2>/dev/null || true
  return 0
}
