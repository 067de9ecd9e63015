#!/usr/bin/env bash
# Runs the attack table (attack_table.cpp) inside a private network namespace that has only
# loopback, with an address of their own for the watching receiver (127.0.0.2) and for one that
# joins during an attack (127.0.0.3): connecting to its own address, each is seen from it.
# Exits 77, which CTest reports as skipped, where no namespace can be made.
#
#   attack_table.sh TABLE_PROGRAM BIN_DIR [--sanitized]
set -euo pipefail

if [ "${LUMAVEX_ATTACK_NAMESPACE:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "attack_table: cannot make a private network namespace here; skipped" >&2
    exit 77
  fi
  exec unshare --net env LUMAVEX_ATTACK_NAMESPACE=1 "$0" "$@"
fi

ip link set lo up
ip addr add 127.0.0.2/32 dev lo
ip addr add 127.0.0.3/32 dev lo
exec "$@"
