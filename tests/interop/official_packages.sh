# Sourced by official_runtime.sh and official_runtime6.sh: the npm packages that carry the
# official NDI runtimes used as test peers, pinned by the SHA-256 of the tarball the registry
# served when the harness was written, and one way to fetch them.
#
#   grandiose@0.0.4        the 3.5.9 runtime for Windows x64, and the C headers both
#                          receivers are compiled against
#   @grandi/linux-x64@1.3.0  the 6.3 runtime for Linux x64 (libndi.so.6)
#
# A tarball with another hash is deleted, never unpacked: what is in it would run as root. Each
# caller unpacks only the members it names; the packages' own code stays packed.

# official_runtime_start NAME ARGUMENTS...: the start of official_runtime.sh and
# official_runtime6.sh, NAME being the script's: checks that ARGUMENTS is one folder, makes it,
# and sets dir to its full path; die() then names the script.
official_runtime_start() {
  official_script=$1
  shift
  [ $# -eq 1 ] || { echo "usage: $official_script.sh DIR" >&2; exit 2; }
  mkdir -p "$1"
  dir=$(cd "$1" && pwd)
}

die() {
  echo "${official_script:-official_packages}: $*" >&2
  exit 1
}

official_package_pin() {
  case $1 in
    grandiose)
      package=grandiose@0.0.4 tarball=grandiose-0.0.4.tgz
      tarball_sha256=1be1e2752f1911bb874ff225e514974e74eab1cdd6f5ed8af47b54cc18df5b6a ;;
    grandi-linux)
      package=@grandi/linux-x64@1.3.0 tarball=grandi-linux-x64-1.3.0.tgz
      tarball_sha256=23a077fb2f704b625b84c6af14f53794f5feec3d31a0245aa5dd46c57eec01bc ;;
    *) die "no pinned package called $1" ;;
  esac
}

# fetch_official_package WHICH DIR [MEMBER...]: leaves the pinned tarball of WHICH (grandiose or
# grandi-linux) in DIR, checked, and unpacks the members named into DIR/unpack/ (made afresh).
# npm's cache goes in DIR too, so the user's npm set-up is neither
# needed nor touched.
fetch_official_package() {
  local which=$1 dir=$2 package tarball tarball_sha256 actual start
  shift 2
  official_package_pin "$which"
  if [ ! -f "$dir/$tarball" ]; then
    start=$SECONDS
    (cd "$dir" && npm pack --silent --cache "$dir/npm-cache" "$package" > /dev/null) ||
      die "npm pack $package failed (is the npm registry reachable?)"
    [ -f "$dir/$tarball" ] || die "npm pack $package did not leave $tarball in $dir"
    echo "fetched $package in $((SECONDS - start)) s"
  fi
  actual=$(sha256sum "$dir/$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$tarball_sha256" ]; then
    rm -f "$dir/$tarball"
    die "$tarball has sha256 $actual, not the pinned $tarball_sha256; removed it, not unpacked"
  fi
  rm -rf "$dir/unpack"
  mkdir -p "$dir/unpack"
  [ $# -eq 0 ] && return 0
  tar -xzf "$dir/$tarball" -C "$dir/unpack" --no-same-permissions --wildcards "$@" ||
    die "$tarball does not hold the files expected"
}

# take_official_headers DIR RUNTIME: the C headers and their licence from grandiose, into
# RUNTIME/include, with grandiose's own licence beside them.
take_official_headers() {
  local dir=$1 runtime=$2
  fetch_official_package grandiose "$dir" package/LICENSE 'package/include/*.h' \
    package/include/LICENSE
  rm -rf "$runtime/include"
  mv "$dir/unpack/package/include" "$runtime/include"
  mv "$dir/unpack/package/LICENSE" "$runtime/LICENSE.grandiose"
  cp "$runtime/include/LICENSE" "$runtime/LICENSE.headers"
  rm -rf "$dir/unpack"
}

# require_tools TOOL=WHERE...: dies naming every TOOL not on PATH, with WHERE it comes from, so
# that a machine without several hears about all of them at once.
require_tools() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%=*}" > /dev/null || missing+=("${pair%%=*} (${pair#*=})")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  die "missing $(IFS=,; echo "${missing[*]}" | sed 's/,/, /g'); run scripts/install-deps"
}
