#!/usr/bin/env bash
# Runs one command beside the official runtime in DIR (Wine's private server for the 3.5.9
# runtime, or the native 6.3 runtime's private home) inside a network namespace of its own that
# has only loopback: nothing the official runtime sends can leave it.
#
#   in_private_peer.sh DIR COMMAND [ARGUMENTS...]
set -euo pipefail
. "$(dirname "$0")/private_peer.sh"
enter_private_namespace in_private_peer "$0" "$@"
dir=$1
shift
ip link set lo up
work=$(mktemp -d /tmp/lumavex-peer.XXXXXX)
trap 'stop_official_peer; rm -rf "$work"' EXIT
start_official_peer "$dir" "$work"
"$@"
