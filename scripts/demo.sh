#!/usr/bin/env bash
# demo.sh: builds the connector and shows it at work, all inside a private
# network namespace (nothing leaves this machine; every server listens on
# 127.0.0.1 on a port found free at run time).
#
# The session: a host connector in front of a private sshd, with the
# controller stand-in deciding the session; a remote connector with the
# manager stand-in asking for it; ssh through the tunnel runs a command on the
# host side and copies 10 MiB there and back, compared byte for byte; then the
# host connector stops, and the remote connector ends with its tunnel.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build

if [ "${CONNECTOR_IN_NETNS:-}" != 1 ]; then
  bash "$src/scripts/setup.sh" || exit 1
  echo "demo: building in $build"
  # Quiet when it works; the compiler's words when it does not.
  if ! out=$(bash "$src/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1); then
    printf '%s\n' "$out" | tail -n 40
    echo "demo: the build failed"
    exit 1
  fi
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
echo "sshd listens on 127.0.0.1:$SSHD_PORT; it plays the SSH service of the supported computer."

# ---- the end-to-end session ------------------------------------------------
say "Opening a support session:"
echo "  - the controller stand-in listens as the host's command service and accepts any session;"
echo "  - the host connector (-hostMode) listens for the tunnel, with sshd as its SSH service;"
echo "  - the remote connector (-remoteMode) opens the TLS tunnel to it, checking the host's"
echo "    certificate against the host's root.pem (-caFile), and listens for local ssh clients;"
echo "  - the manager stand-in asks the remote side for the session; the controller accepts."
tl_start_connectors "$SSHD_PORT" || tl_fail "the session did not open: $CONN_WHY"
line=$(grep -m1 '^listening ' "$TL_TMP/controller.log")
echo "The session is open. Ports on 127.0.0.1:"
echo "  controller stand-in (host's command service)  ${line#listening }"
echo "  host connector, tunnel listener               $CONN_TRANSPORT_PORT"
echo "  sshd (host's SSH service)                     $SSHD_PORT"
echo "  remote connector, command service             $CONN_REMOTE_CMD_PORT"
echo "  remote connector, SSH service (ssh goes here) $CONN_REMOTE_PORT"
echo "The controller stand-in saw:"
sed 's/^/  | /' "$TL_TMP/controller.log"
echo "The manager stand-in saw:"
sed 's/^/  | /' "$TL_TMP/manager.log"
# ---------------------------------------------------------------------------

say "\$ ssh -p $CONN_REMOTE_PORT $SSH_USER@127.0.0.1 'uname -a; id'"
echo "(the remote connector carries it through the tunnel to sshd on $SSHD_PORT)"
tl_ssh "$CONN_REMOTE_PORT" 'uname -a; id' || tl_fail "ssh through the tunnel failed"

say "Copying 10 MiB of random bytes there with ssh through 127.0.0.1:$CONN_REMOTE_PORT..."
head -c $((10 * 1024 * 1024)) /dev/urandom >"$TL_TMP/ten.bin"
start=$(date +%s.%N)
tl_ssh "$CONN_REMOTE_PORT" "cat > '$TL_TMP/there.bin'" <"$TL_TMP/ten.bin" ||
  tl_fail "the copy there failed"
mid=$(date +%s.%N)
echo "...and back again."
tl_ssh "$CONN_REMOTE_PORT" "cat '$TL_TMP/there.bin'" >"$TL_TMP/back.bin" ||
  tl_fail "the copy back failed"
end=$(date +%s.%N)
cmp "$TL_TMP/ten.bin" "$TL_TMP/there.bin" || tl_fail "the copy there differs"
cmp "$TL_TMP/ten.bin" "$TL_TMP/back.bin" || tl_fail "the copy back differs"
awk -v a="$start" -v b="$mid" -v c="$end" 'BEGIN {
  printf "Both copies are byte-exact: there in %.2f s, back in %.2f s.\n", b - a, c - b }'

say "Stopping the host connector (SIGTERM); its tunnel ends, and the remote connector with it."
tl_stop_connectors
host_entry=$(grep -m1 'Error -1486' "$TL_TMP/host/Tolvasen.log")
echo "host connector:   exit status $CONN_HOST_STATUS (peak memory $CONN_HOST_KB KiB)"
echo "  its error log: ${host_entry:-no signal entry}"
echo "remote connector: ${CONN_REMOTE_EXIT_LINE:-no exit line}, exit status" \
  "$CONN_REMOTE_STATUS (peak memory $CONN_REMOTE_KB KiB)"
[[ $CONN_REMOTE_EXIT_LINE == exit:connection_lost* ]] ||
  tl_fail "the remote connector did not end with its tunnel"
echo
echo "What that means: a process exit status holds only the low 8 bits of the"
echo "connector's code. The host, a per-machine connector, prints no exit line; it"
echo "ended on SIGTERM with code -1486 (signal_exit), which the shell sees as" \
  "$(((-1486) & 255))."
echo "The remote's \"$CONN_REMOTE_EXIT_LINE\" is the expected end: the host closed the"
echo "tunnel, so the remote lost its transport and ended by itself; the shell sees" \
  "${CONN_REMOTE_EXIT_LINE##* } as $(((${CONN_REMOTE_EXIT_LINE##* }) & 255))."
tl_stop "$SSHD_PID"
say "Everything this demo started has stopped; its files in $TL_TMP are removed on exit."
say "demo: done."
