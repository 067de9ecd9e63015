#!/usr/bin/env bash
# Runs one command under Wine's private server inside a network namespace of its own that has
# only loopback: nothing the official runtime sends can leave it.
#
#   in_private_wine.sh DIR COMMAND [ARGUMENTS...]
set -euo pipefail
. "$(dirname "$0")/private_wine.sh"
enter_private_namespace in_private_wine "$0" "$@"
dir=$1
shift
ip link set lo up
trap stop_private_wine EXIT
start_private_wine "$dir"
"$@"
