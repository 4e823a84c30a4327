# ipc_test.sh BUILD_DIR SOURCE_DIR: the connector's stream IPC, driven through
# the real binary. A host-mode connector runs; other runs of the binary and the
# IPC stand-in daemon talk to it:
#  - -reloadConfig makes a changed configuration key take effect;
#  - -rotateErrorLog leaves the old log as ".1" and a fresh log in use, and the
#    stand-ins under the controller's and the connect-to-QEV connector's names
#    are told to reopen theirs;
#  - a global service port message moves the next local connection of that
#    service to the announced port, in a running session;
#  - -stopService stops the host with status 0, also after a tunnel was lost,
#    and its shutdown sequence runs once.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
BIN=$TL_BUILD/connector/connector
STANDIN=$TL_BUILD/tests/ipc_daemon_standin
tl_need "$BIN" "$STANDIN" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" python3

SHUTDOWN_ENTRY="Message 1408:cleanupForExit:Orvanta Tolvasen Connector shutting down."
# traced ID: the trace entry of a global service port message for service ID
# (port 5961 on 127.0.0.1), written above debugMode 8.
traced() {
  echo "Message 1406:handleGlobalServicePortMessage:Next global service id: $1 port: 5961 hostInterface: 7f000001."
}

# start_host NAME ARGS...: a host-mode connector in the foreground with its own
# data, log and configuration file (created empty unless it exists). Sets
# HOST_PID, HOST_DIR (the case's directory), HOST_DATA and HOST_CONF; returns
# once it listens for IPC.
start_host() {
  local name=$1
  shift
  HOST_DIR=$TL_TMP/$name
  HOST_DATA=$HOST_DIR/data
  HOST_CONF=$HOST_DIR/c.conf
  mkdir -p "$HOST_DATA" "$HOST_DIR/log"
  [ -e "$HOST_CONF" ] || : >"$HOST_CONF"
  tl_free_port
  tl_spawn "$name" env HOME="$HOST_DIR" "$BIN" -hostMode -noDaemonMode \
    -configFile "$HOST_CONF" -dataDir "$HOST_DATA" -logDir "$HOST_DIR/log" \
    -transportPort "$TL_PORT" "$@"
  HOST_PID=$TL_PID
  tl_wait_port "$TL_PORT" "$HOST_PID" || tl_fail "$name: the host did not listen"
  tl_wait_file "$HOST_DATA/OrvantaRCConnector_ctrl.port" ||
    tl_fail "$name: the host published no IPC port"
}

# client ARGS...: one run of the connector against the daemons whose control
# files are in HOST_DATA, with a log of its own. CLIENT_STATUS := its exit
# status.
client() {
  mkdir -p "$HOST_DIR/clientlog"
  HOME=$HOST_DIR timeout 60 "$BIN" -configFile "$HOST_CONF" -dataDir "$HOST_DATA" \
    -logDir "$HOST_DIR/clientlog" "$@" >>"$HOST_DIR/client.out" 2>&1
  CLIENT_STATUS=$?
}

# send DIR MESSAGE ARGS...: one message of the catalogue to the connector
# whose control files are in DIR, through the stand-in as a client.
send() {
  local dir=$1
  shift
  "$STANDIN" --name SystemTestSender --dir "$dir" --send OrvantaRCConnector "$@" ||
    tl_fail "the stand-in could not send $*"
}

# start_standin NAME DIR: a stand-in daemon NAME with its control files in DIR,
# recording into DIR/NAME.rec.
start_standin() {
  local name=$1 dir=$2
  tl_free_port
  tl_spawn "standin-$name" "$STANDIN" --name "$name" --dir "$dir" --port "$TL_PORT" \
    --record "$dir/$name.rec"
  STANDIN_PID=$TL_PID
  tl_wait_file "$dir/${name}_ctrl.port" || tl_fail "stand-in $name did not start"
}

# wait_log_has FILE LINE [SECONDS]: waits until FILE holds LINE.
wait_log_has() {
  local f=$1 line=$2 secs=${3:-$TL_WAIT_SECONDS} i
  for ((i = 0; i < secs * 20; i++)); do
    grep -qF -- "$line" "$f" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# stop_host_by_ipc NAME: -stopService from another run; the host must end by
# itself with status 0 after one shutdown sequence, its lock released.
stop_host_by_ipc() {
  local name=$1
  client -stopService
  [ "$CLIENT_STATUS" = 0 ] || tl_fail "$name: -stopService ended with $CLIENT_STATUS"
  tl_wait_exit "$HOST_PID" 15 || tl_fail "$name: the host did not stop"
  [ "$TL_STATUS" = 0 ] || tl_fail "$name: the host ended with status $TL_STATUS, not 0"
  [ ! -e "$HOST_DATA/.OrvantaRCConnector_ctrl.lock" ] ||
    tl_fail "$name: the host left its lock file"
}

# ---- reloadConfig ------------------------------------------------------------
echo "== reloadConfig"
start_host reload
send "$HOST_DATA" globalServPort 3 5961 127.0.0.1
# The key changes in the file; only the reload brings it into the daemon.
echo "Connector_mg/debugMode=9" >"$HOST_CONF"
client -reloadConfig
[ "$CLIENT_STATUS" = 0 ] || tl_fail "reload: -reloadConfig ended with $CLIENT_STATUS"
send "$HOST_DATA" globalServPort 2 5961 127.0.0.1
wait_log_has "$HOST_DIR/log/Tolvasen.log" "$(traced 2)" ||
  tl_fail "reload: debugMode 9 from the file did not take effect"
grep -qF -- "$(traced 3)" "$HOST_DIR/log/Tolvasen.log" &&
  tl_fail "reload: the message before the reload was traced"
stop_host_by_ipc reload
echo "reload: a changed key took effect"

# ---- rotateErrorLog ------------------------------------------------------------
echo "== rotateErrorLog"
start_host rotate -debugMode 9
start_standin OrvantaRCController "$HOST_DATA"
start_standin OrvantaRCConnectToQEVConnector "$HOST_DATA"
log=$HOST_DIR/log/Tolvasen.log
wait_log_has "$log" "Message 1410:logInitialConfig:" || tl_fail "rotate: no start entries"
client -rotateErrorLog
[ "$CLIENT_STATUS" = 0 ] || tl_fail "rotate: -rotateErrorLog ended with $CLIENT_STATUS"
[ -e "$log.1" ] || tl_fail "rotate: no $log.1"
grep -qF "Message 1410:logInitialConfig:" "$log.1" || tl_fail "rotate: the old entries are not in .1"
grep -qF "Message 1410:logInitialConfig:" "$log" && tl_fail "rotate: old entries in the fresh log"
for name in OrvantaRCController OrvantaRCConnectToQEVConnector; do
  wait_log_has "$HOST_DATA/$name.rec" " type=17 p1=-1 p2=-1 len=0" ||
    tl_fail "rotate: $name was not told to reopen the log"
done
send "$HOST_DATA" globalServPort 4 5961 127.0.0.1
wait_log_has "$log" "$(traced 4)" || tl_fail "rotate: the fresh log is not in use"
grep -qF -- "$(traced 4)" "$log.1" && tl_fail "rotate: entries after the rotation went to .1"
echo "rotate: old log in .1, fresh log in use, both other writers told"

# Another writer of the shared log rotates it and sends the reset notice: the
# host reopens the log under its name.
mv "$log.1" "$log.2"
mv "$log" "$log.1"
send "$HOST_DATA" resetErrorLog
send "$HOST_DATA" globalServPort 5 5961 127.0.0.1
wait_log_has "$log" "$(traced 5)" || tl_fail "reset: the host did not reopen its log"
grep -qF -- "$(traced 5)" "$log.1" && tl_fail "reset: entries after the reset went to .1"
stop_host_by_ipc rotate
[ "$(grep -cxF "$SHUTDOWN_ENTRY" "$log")" = 1 ] || tl_fail "rotate: the shutdown sequence ran twice"
echo "reset: the host reopened the log that another writer rotated"

# ---- a global service port message in a running session ------------------------
echo "== global service port"
# Two servers that name themselves to every client.
banner_server() {
  tl_free_port
  BANNER_PORT=$TL_PORT
  tl_spawn "banner-$1" python3 -c '
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
def serve(c):
    c.sendall(sys.argv[2].encode() + b"\n")
    c.shutdown(socket.SHUT_WR)
    while c.recv(4096):
        pass
    c.close()
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
' "$BANNER_PORT" "$1"
  tl_wait_port "$BANNER_PORT" "$TL_PID" || tl_fail "banner server $1 did not start"
}
banner_server first
first_port=$BANNER_PORT
banner_server second
second_port=$BANNER_PORT
# banner_through_tunnel: BANNER := the first line a client of the remote
# side's SSH listener reads.
banner_through_tunnel() {
  BANNER=$(timeout 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"$CONN_REMOTE_PORT"'; read -r l <&3; echo "$l"')
}
tl_start_connectors "$first_port" || tl_fail "global port: $CONN_WHY"
banner_through_tunnel
[ "$BANNER" = first ] || tl_fail "global port: before the message the client reached [$BANNER]"
# Service id 11 is SSH.
send "$TL_TMP/host" globalServPort 11 "$second_port" 127.0.0.1
banner_through_tunnel
[ "$BANNER" = second ] || tl_fail "global port: after the message the client reached [$BANNER]"
echo "global port: the next SSH connection went to the announced port"

# ---- stopService after a lost tunnel -------------------------------------------
echo "== stopService"
# The remote side ends: the host's tunnel sees the peer close and keeps the
# lost-connection code (-1306) as the exit status it would end with.
tl_stop "$CONN_REMOTE_PID"
CONN_REMOTE_PID=""
for ((i = 0; i < 200; i++)); do
  [ -z "$(ss -Htn state established "( sport = :$CONN_TRANSPORT_PORT )" 2>/dev/null)" ] && break
  sleep 0.05
done
[ "$i" -lt 200 ] || tl_fail "stop: the host's tunnel did not end"
HOST_DIR=$TL_TMP/host
HOST_DATA=$TL_TMP/host
HOST_CONF=$TL_TMP/host/Kestil.conf
HOST_PID=$CONN_HOST_PID
client -stopService
[ "$CLIENT_STATUS" = 0 ] || tl_fail "stop: -stopService ended with $CLIENT_STATUS"
tl_wait_exit "$HOST_PID" 15 || tl_fail "stop: the host did not stop"
[ "$TL_STATUS" = 0 ] || tl_fail "stop: the host ended with status $TL_STATUS after a lost tunnel"
CONN_HOST_PID=""
tl_stop "$CONN_CONTROLLER_PID"
CONN_CONTROLLER_PID=""
echo "stop: the host ended with status 0"

# A host that another run stops when no tunnel ever ran.
start_host plainstop -debugMode 1
stop_host_by_ipc plainstop
[ "$(grep -cxF "$SHUTDOWN_ENTRY" "$HOST_DIR/log/Tolvasen.log")" = 1 ] ||
  tl_fail "plain stop: the shutdown sequence did not run exactly once"
# Stops that work write no error entry, in the stop client or the host.
for ((run = 1; run <= 10; run++)); do
  start_host "quietstop$run"
  stop_host_by_ipc "quietstop$run"
  errors=$(cat "$HOST_DIR/log/Tolvasen.log" "$HOST_DIR/clientlog/Tolvasen.log" 2>/dev/null |
    grep '^Error' | grep -v 'Using certificate with fingerprint' || true)
  [ -z "$errors" ] || tl_fail "quiet stop $run: a stop that worked logged errors: $errors"
done
echo "quiet stop: 10 stops, no error entry"
# An ordinary exit (here on SIGTERM): the host's stop message to itself ends
# its loop, and the shutdown sequence still runs once.
start_host termstop -debugMode 1
kill -TERM "$HOST_PID"
tl_wait_exit "$HOST_PID" 15 || tl_fail "term stop: the host did not stop"
[ "$TL_STATUS" = 50 ] || tl_fail "term stop: the host ended with status $TL_STATUS, not 50"
[ "$(grep -cxF "$SHUTDOWN_ENTRY" "$HOST_DIR/log/Tolvasen.log")" = 1 ] ||
  tl_fail "term stop: the shutdown sequence did not run exactly once"
# -stopHostMode from another run stops the host-mode connector, and goes on to
# the controller and the connect-to-QEV connector (neither runs here).
start_host hoststop
client -stopHostMode
[ "$CLIENT_STATUS" = 0 ] || tl_fail "stopHostMode ended with $CLIENT_STATUS"
tl_wait_exit "$HOST_PID" 15 || tl_fail "stopHostMode: the host did not stop"
[ "$TL_STATUS" = 0 ] || tl_fail "stopHostMode: the host ended with status $TL_STATUS, not 0"
# Stopping a host that is not running still succeeds.
client -stopService
[ "$CLIENT_STATUS" = 0 ] || tl_fail "stopping a stopped host ended with $CLIENT_STATUS"
echo "all IPC checks passed"
