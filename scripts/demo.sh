#!/usr/bin/env bash
# demo.sh: builds the connector and shows it at work, all inside a private
# network namespace (nothing leaves this machine; every server listens on
# 127.0.0.1 on a port found free at run time).
#
# The session: a host connector in front of a private sshd, with the
# controller stand-in deciding the session; a remote connector with the
# manager stand-in asking for it; ssh through the tunnel copies 10 MiB there
# and back and compares it byte for byte; both connectors then stop.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build

if [ "${CONNECTOR_IN_NETNS:-}" != 1 ]; then
  bash "$src/scripts/setup.sh" || exit 1
  echo "demo: building in $build"
  bash "$src/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
. "$src/tests/system/lib.sh"
tl_enter_netns "$src"
tl_init "$build" "$src"
connector=$build/connector/connector

say() { printf '\n%s\n' "$*"; }

say "This runs in a private network namespace: only the loopback interface exists."
say "\$ connector -version"
"$connector" -version
say "\$ connector -help"
"$connector" -help 2>&1

say "A private sshd (its own host key, user key and authorized_keys, in $TL_TMP)."
tl_start_sshd
echo "sshd listens on 127.0.0.1:$SSHD_PORT."

# ---- the end-to-end session ------------------------------------------------
# The connector lines: both connectors, the controller stand-in (it accepts the
# session) and the manager stand-in (it asks for it), wired to this sshd.
via_port=$SSHD_PORT
tunnel=0
if tl_start_connectors "$SSHD_PORT"; then
  tunnel=1
  via_port=$CONN_REMOTE_PORT
  say "The host connector listens for its tunnel on 127.0.0.1:$CONN_TRANSPORT_PORT and"
  echo "reaches sshd on $SSHD_PORT. The remote connector opened the tunnel and listens"
  echo "for ssh clients on 127.0.0.1:$CONN_REMOTE_PORT; the controller accepted the session."
else
  say "connector: not yet runnable (${CONN_WHY}). Until it carries sessions, ssh goes"
  echo "straight to sshd on 127.0.0.1:$SSHD_PORT and no tunnel is in between."
  tl_stop_connectors
fi
# ---------------------------------------------------------------------------

say "Copying 10 MiB of random bytes there with ssh through 127.0.0.1:$via_port..."
head -c $((10 * 1024 * 1024)) /dev/urandom >"$TL_TMP/ten.bin"
start=$(date +%s.%N)
tl_ssh "$via_port" "cat > '$TL_TMP/there.bin'" <"$TL_TMP/ten.bin" || tl_fail "the copy there failed"
mid=$(date +%s.%N)
say "...and back again."
tl_ssh "$via_port" "cat '$TL_TMP/there.bin'" >"$TL_TMP/back.bin" || tl_fail "the copy back failed"
end=$(date +%s.%N)
cmp "$TL_TMP/ten.bin" "$TL_TMP/there.bin" || tl_fail "the copy there differs"
cmp "$TL_TMP/ten.bin" "$TL_TMP/back.bin" || tl_fail "the copy back differs"
awk -v a="$start" -v b="$mid" -v c="$end" 'BEGIN {
  printf "Both copies are byte-exact: there in %.2f s, back in %.2f s.\n", b - a, c - b }'

if [ "$tunnel" = 1 ]; then
  say "Stopping the host connector; its tunnel ends, and the remote connector with it."
  tl_stop_connectors
  echo "host connector: exit status $CONN_HOST_STATUS (peak memory $CONN_HOST_KB KiB)"
  echo "remote connector: ${CONN_REMOTE_EXIT_LINE:-no exit line}, exit status" \
    "$CONN_REMOTE_STATUS (peak memory $CONN_REMOTE_KB KiB)"
fi
say "demo: done."
