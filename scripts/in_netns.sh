#!/usr/bin/env bash
# Runs a command inside a private network namespace with only the loopback
# interface up and a default route over it, so that broadcasts loop back and
# nothing can leave this machine.
set -euo pipefail
if [ "${CONNECTOR_IN_NETNS:-}" = "1" ]; then
  exec "$@"
fi
exec unshare --net -- env CONNECTOR_IN_NETNS=1 bash -c '
  ip link set lo up
  ip route add default dev lo 2>/dev/null || true
  exec "$@"' netns "$@"
