# Sourced by the interop scripts: puts them in a network and mount namespace of their own, and
# gives Wine a server of its own there. Wine's sockets are made by its wineserver, so a server
# started in another namespace (the machine's, or another test's) would carry the official
# runtime's traffic out of ours. Clients find the server by a path: upstream Wine uses
# /tmp/.wine-UID, Debian's a folder /tmp/wine-XXXXXX named in the prefix's file "wineserver".
# A tmpfs over each, in our own mount namespace, hides any other server, and the one started
# here is seen by nothing else.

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
    echo "private_wine: $prefix/wineserver names no server folder" >&2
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
  [ -n "${WINEPREFIX:-}" ] || return 0
  # Ends our server and waits for it, so that it is not still saving the registry when the
  # next one starts on the same prefix.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  local servers
  for servers in "${private_wine_servers[@]}"; do umount "$servers" 2>/dev/null || true; done
  return 0
}
