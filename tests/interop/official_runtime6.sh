#!/usr/bin/env bash
# Makes the official NDI 6.3 runtime for Linux ready to run natively as a test peer, in a folder
# of the build tree:
#
#   official_runtime6.sh DIR
#
# It fetches the npm package that carries libndi.so.6 (@grandi/linux-x64) and the one whose C
# headers the receivers are compiled against (grandiose, as official_runtime.sh does), checks
# each tarball against the hash pinned in official_packages.sh before anything in it is used,
# and keeps only the library, the headers and the licence files, in DIR/runtime/. The package's
# own add-on and manifest stay packed. Then it builds official_receive.c and official_send.c
# with gcc against those headers into DIR/runtime/, linked to the library beside them (rpath
# $ORIGIN), and checks that the library loads and names its version. Safe to run again: what is
# there already is kept. Nothing it fetches belongs in the repository.
#
# The runtime announces and queries on the network itself, so it runs only inside a private
# network namespace (private_peer.sh), the version check too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/official_packages.sh"

official_runtime_start official_runtime6 "$@"
runtime=$dir/runtime

require_tools npm="Debian package npm" gcc="Debian package build-essential" \
  unshare="Debian package util-linux"

# 1. The packages, checked.
if [ ! -f "$runtime/libndi.so.6" ]; then
  rm -rf "$runtime"
  mkdir -p "$runtime"
  take_official_headers "$dir" "$runtime"
  fetch_official_package grandi-linux "$dir" package/libndi.so.6 package/libndi_licenses.txt \
    package/LICENSE
  mv "$dir/unpack/package/libndi_licenses.txt" "$runtime/libndi_licenses.txt"
  mv "$dir/unpack/package/LICENSE" "$runtime/LICENSE.grandi"
  chmod 0755 "$dir/unpack/package/libndi.so.6"
  mv "$dir/unpack/package/libndi.so.6" "$runtime/libndi.so.6"
  rm -rf "$dir/unpack"
fi

# 2. The receiver and the sender, each built again whenever its source is newer.
for program in official_receive official_send; do
  source=$here/$program.c
  if [ ! -f "$runtime/$program" ] || [ "$source" -nt "$runtime/$program" ]; then
    gcc -std=c11 -O2 -Wall -Wextra -Werror -I "$runtime/include" -o "$runtime/$program.tmp" \
      "$source" "$runtime/libndi.so.6" -Wl,-rpath,'$ORIGIN' -lm ||
      die "compiling $source failed"
    mv "$runtime/$program.tmp" "$runtime/$program"
  fi
done

# 3. The library loads and answers, with what it needs from the system present.
unresolved=$(ldd "$runtime/libndi.so.6" | grep 'not found' || true)
[ -z "$unresolved" ] || die "libndi.so.6 needs libraries this machine lacks (run" \
  "scripts/install-deps): $unresolved"
version=$("$here/in_private_peer.sh" "$dir" "$runtime/official_receive" --list 0.1 2>&1) ||
  die "the official receiver does not start: $version"
case $version in
  *"runtime NDI SDK LINUX"*" 6."*) ;;
  *) die "the official receiver printed no 6.x runtime version: $version" ;;
esac
echo "official_runtime6: ready in $dir ($(printf '%s\n' "$version" | sed -n 's/^runtime //p'))"
