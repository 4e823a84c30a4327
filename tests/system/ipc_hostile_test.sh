# ipc_hostile_test.sh BUILD_DIR SOURCE_DIR: the host's tunnels and its control
# while the local processes beside it misbehave, driven through the real
# binary:
#  - with an IPC controller that accepts and never answers, and three
#    requests to reopen a log that nobody rotated, circuits open and carry
#    round trips without a stall while the data path logs, and -stopService
#    stops the host at once;
#  - with two silent connections, a client stopped half-way through a packet
#    head and fourteen idle clients, -reloadConfig and -stopService from
#    other runs take effect at once;
#  - with an IPC controller that answers its ident and then reads nothing
#    (its socket open, its receive buffer full) while circuits open and close
#    on the host, a healthy daemon beside it gets each of the host's notices
#    to it (the reset-log notice of every log rotation) within 1 s,
#    -stopService from another run ends the host within 2 s, and so does
#    SIGTERM in a second run;
#  - a message of a type outside the catalogue followed by a stop, in one
#    write, stops the host.
# The figures measured are printed.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
BIN=$TL_BUILD/connector/connector
tl_need "$BIN" "$TL_BUILD/tests/ipc_daemon_standin" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" "$TL_BUILD/tests/$TL_MANAGER_STANDIN" \
  python3

# A notice to a healthy daemon later than this waited behind another daemon.
NOTICE_MS=1000
# A round trip or an open slower than this is a stall.
STALL_MS=250
# -stopService must stop the host within this.
STOP_MS=2000

# The local IPC clients, in Python: ident NAME, then the given behaviour.
IPC_PY=$TL_IPC_PY

# hung_listener FILE_DIR NAME: a listener under the daemon name NAME whose
# connections wait in its backlog for ever; its port file goes to FILE_DIR.
hung_listener() {
  local dir=$1 name=$2
  tl_free_port
  tl_spawn "hung-$name" python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(128)
while True:
    time.sleep(3600)
' "$TL_PORT"
  tl_wait_port "$TL_PORT" "$TL_PID" || tl_fail "the hung listener did not start"
  printf '%s' "$TL_PORT" >"$dir/${name}_ctrl.port"
}

# echo_server: ECHO_PORT := a port that echoes what it reads.
echo_server() {
  tl_free_port
  ECHO_PORT=$TL_PORT
  tl_spawn echo python3 -c '
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
' "$ECHO_PORT"
  tl_wait_port "$ECHO_PORT" "$TL_PID" || tl_fail "the echo server did not start"
}

# traffic PORT CIRCUITS: opens CIRCUITS circuits one after the other through
# PORT while one circuit carries round trips all along. WORST := the slowest
# open or round trip in ms.
traffic() {
  WORST=$(timeout 120 python3 -c '
import socket, sys, threading, time
port, circuits = int(sys.argv[1]), int(sys.argv[2])
worst = [0.0]
def rt(s, n):
    for _ in range(n):
        t = time.monotonic()
        s.sendall(b"x" * 64)
        got = 0
        while got < 64:
            d = s.recv(64 - got)
            if not d:
                raise SystemExit("closed")
            got += len(d)
        worst[0] = max(worst[0], time.monotonic() - t)
done = threading.Event()
def steady():
    s = socket.create_connection(("127.0.0.1", port))
    rt(s, 1)
    while not done.is_set():
        rt(s, 1)
        time.sleep(0.005)
    s.close()
th = threading.Thread(target=steady)
th.start()
for _ in range(circuits):
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    rt(s, 1)
    worst[0] = max(worst[0], time.monotonic() - t)
    rt(s, 5)
    s.close()
    time.sleep(0.05)
done.set()
th.join()
print(int(worst[0] * 1000))
' "$1" "$2") || tl_fail "traffic through the tunnel failed"
}

# stop_timed DATA CONF PID NAME: -stopService from another run; the host must
# end with status 0 within STOP_MS. STOP_TOOK := the time in ms.
stop_timed() {
  local data=$1 conf=$2 pid=$3 name=$4 start end
  mkdir -p "$TL_TMP/clientlog"
  start=$(date +%s%N)
  HOME=$TL_TMP timeout 60 "$BIN" -configFile "$conf" -dataDir "$data" \
    -logDir "$TL_TMP/clientlog" -stopService >>"$TL_TMP/client.out" 2>&1 ||
    tl_fail "$name: -stopService failed"
  tl_wait_exit "$pid" 15 || tl_fail "$name: the host did not stop"
  end=$(date +%s%N)
  STOP_TOOK=$(((end - start) / 1000000))
  [ "$TL_STATUS" = 0 ] || tl_fail "$name: the host ended with status $TL_STATUS"
  [ "$STOP_TOOK" -lt "$STOP_MS" ] || tl_fail "$name: -stopService took $STOP_TOOK ms"
}

# ---- an IPC controller that never answers ------------------------------------
echo "== hung controller"
mkdir -p "$TL_TMP/host"
hung_listener "$TL_TMP/host" OrvantaRCController
echo_server
CONN_HOST_EXTRA=(-debugMode 9) # the data path logs
tl_start_connectors "$ECHO_PORT" || tl_fail "hung controller: $CONN_WHY"
for i in 1 2 3; do
  "$TL_BUILD/tests/ipc_daemon_standin" --name SystemTestSender --dir "$TL_TMP/host" \
    --send OrvantaRCConnector resetErrorLog || tl_fail "hung controller: reset not sent"
done
traffic "$CONN_REMOTE_PORT" 10
echo "hung controller: worst open or round trip ${WORST} ms over 10 circuits"
[ "$WORST" -lt "$STALL_MS" ] || tl_fail "hung controller: a stall of $WORST ms"
stop_timed "$TL_TMP/host" "$TL_TMP/host/Kestil.conf" "$CONN_HOST_PID" "hung controller"
CONN_HOST_PID=""
echo "hung controller: -stopService stopped the host in $STOP_TOOK ms"
tl_stop_connectors
CONN_HOST_EXTRA=()

# ---- an IPC controller that stops reading ---------------------------------------
# deaf_controller FILE_DIR: CTRL_PORT := the port of a controller that
# answers the ident of every connection and then reads nothing more. Its
# receive buffer is small, so the host's notices fill it soon.
deaf_controller() {
  local dir=$1
  tl_free_port
  CTRL_PORT=$TL_PORT
  tl_spawn deaf-controller python3 -c "$IPC_PY"'
import threading
port = int(sys.argv[1])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # accepted sockets inherit it
l.bind(("127.0.0.1", port))
l.listen(16)
held = []
def serve(c):
    ident(c, "OrvantaRCController")
    print("identified", flush=True)
    held.append(c)                                   # and never read again
while True:
    threading.Thread(target=serve, args=(l.accept()[0],), daemon=True).start()
' "$CTRL_PORT"
  CTRL_PID=$TL_PID
  tl_wait_port "$CTRL_PORT" "$CTRL_PID" || tl_fail "the deaf controller did not start"
  printf '%s' "$CTRL_PORT" >"$dir/OrvantaRCController_ctrl.port"
}

# churn PORT: opens and closes circuits through PORT without end, each with
# one round trip: two notices to the controller per circuit. CHURN_PID := it.
churn() {
  tl_spawn churn python3 -c '
import socket, sys, time
port = int(sys.argv[1])
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"x")
        s.recv(1)
        s.close()
    except OSError:
        time.sleep(0.05)
' "$1"
  CHURN_PID=$TL_PID
}

# controller_full NAME: waits until the host's notices to the deaf controller
# have filled its socket: bytes wait in the host's send queue and no more go
# in while circuits keep making notices.
controller_full() {
  local name=$1 i q last="" same=0
  for ((i = 0; i < 600; i++)); do
    q=$(ss -tnH state established "( dport = :$CTRL_PORT )" 2>/dev/null |
      awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
    if [ "$q" -gt 0 ] && [ "$q" = "$last" ]; then
      same=$((same + 1))
      if [ "$same" -ge 4 ]; then
        FULL_QUEUE=$q
        return 0
      fi
    else
      same=0
    fi
    last=$q
    sleep 0.25
  done
  tl_fail "$name: the controller's socket did not fill (send queue $last bytes)"
}

# healthy_daemon FILE_DIR: HEALTHY_PID := a daemon under the name of the
# connect-to-QEV connector, which the host tells of each log rotation; it
# prints a line for every message it gets to $TL_TMP/healthy.log.
healthy_daemon() {
  local dir=$1 i
  tl_free_port
  : >"$TL_TMP/healthy.log"
  mkdir -p "$TL_TMP/healthylog"
  tl_spawn healthy "$TL_BUILD/tests/ipc_daemon_standin" --name OrvantaRCConnectToQEVConnector \
    --dir "$dir" --log "$TL_TMP/healthylog" --port "$TL_PORT"
  HEALTHY_PID=$TL_PID
  for ((i = 0; i < 100; i++)); do
    grep -q '^ready ' "$TL_TMP/healthy.log" && return 0
    sleep 0.05
  done
  tl_fail "the healthy daemon did not start"
}

# healthy_notices NAME COUNT: rotates the host's log COUNT times; each
# rotation's reset-log notice must reach the healthy daemon within NOTICE_MS
# of the rotation (the host renames its log, then posts the notices): the
# start of the sender's process, which a loaded sanitizer build makes slow,
# is not the host's delay. NOTICE_WORST := the latest in ms.
healthy_notices() {
  local name=$1 count=$2 i got start rotated before now took
  NOTICE_WORST=0
  for ((i = 1; i <= count; i++)); do
    before=$(ls "$TL_TMP/host"/Tolvasen.log.* 2>/dev/null | wc -l)
    start=$(date +%s%N)
    "$TL_BUILD/tests/ipc_daemon_standin" --name SystemTestSender --dir "$TL_TMP/host" \
      --log "$TL_TMP/healthylog" --send OrvantaRCConnector rotateErrorLog ||
      tl_fail "$name: rotation $i not sent"
    rotated=""
    while :; do
      got=$(grep -c ' type=17 ' "$TL_TMP/healthy.log")
      now=$(date +%s%N)
      if [ -z "$rotated" ] &&
        [ "$(ls "$TL_TMP/host"/Tolvasen.log.* 2>/dev/null | wc -l)" -gt "$before" ]; then
        rotated=$now
      fi
      [ "$got" -ge "$i" ] && break
      [ $(((now - start) / 1000000)) -lt $((10 * NOTICE_MS)) ] || break
      sleep 0.01
    done
    [ "$got" -ge "$i" ] || tl_fail "$name: reset-log notice $i never reached the healthy daemon"
    [ -n "$rotated" ] || tl_fail "$name: the host's log was not rotated ($i)"
    took=$(((now - rotated) / 1000000))
    [ "$took" -lt "$NOTICE_MS" ] ||
      tl_fail "$name: reset-log notice $i reached the healthy daemon $took ms after the rotation"
    [ "$took" -gt "$NOTICE_WORST" ] && NOTICE_WORST=$took
    sleep 0.3
  done
  [ "$got" = "$count" ] || tl_fail "$name: the healthy daemon got $got reset-log notices, not $count"
}

# deaf_run NAME: the connectors with a deaf controller and a healthy daemon
# beside it and circuits coming and going, until the controller's socket is
# full; then the host's notices to the healthy daemon must still go at once.
deaf_run() {
  local name=$1
  echo "== $name"
  mkdir -p "$TL_TMP/host"
  deaf_controller "$TL_TMP/host"
  healthy_daemon "$TL_TMP/host"
  tl_start_connectors "$ECHO_PORT" || tl_fail "$name: $CONN_WHY"
  churn "$CONN_REMOTE_PORT"
  controller_full "$name"
  grep -q identified "$TL_TMP/deaf-controller.log" || tl_fail "$name: no ident from the host"
  echo "$name: $FULL_QUEUE bytes of notices wait in the host's send queue"
  healthy_notices "$name" 5
  echo "$name: 5 reset-log notices reached the healthy daemon, the latest $NOTICE_WORST ms after" \
    "its rotation"
}

deaf_run "deaf controller, stop"
stop_timed "$TL_TMP/host" "$TL_TMP/host/Kestil.conf" "$CONN_HOST_PID" "deaf controller, stop"
CONN_HOST_PID=""
echo "deaf controller, stop: -stopService stopped the host in $STOP_TOOK ms"
tl_stop "$CHURN_PID"
tl_stop_connectors
tl_stop "$CTRL_PID"
tl_stop "$HEALTHY_PID"

deaf_run "deaf controller, SIGTERM"
start=$(date +%s%N)
kill -TERM "$CONN_HOST_PID"
tl_wait_exit "$CONN_HOST_PID" 60 || tl_fail "deaf controller, SIGTERM: the host did not end"
took=$((($(date +%s%N) - start) / 1000000))
CONN_HOST_PID=""
echo "deaf controller, SIGTERM: the host ended in $took ms"
[ "$took" -lt "$STOP_MS" ] || tl_fail "deaf controller, SIGTERM: the host took $took ms to end"
tl_stop "$CHURN_PID"
tl_stop_connectors
tl_stop "$CTRL_PID"
tl_stop "$HEALTHY_PID"

# ---- hostile local clients -----------------------------------------------------
echo "== hostile clients"
dir=$TL_TMP/hostile
mkdir -p "$dir/data" "$dir/log"
: >"$dir/c.conf"
tl_free_port
tl_spawn hostile env HOME="$dir" "$BIN" -hostMode -noDaemonMode -configFile "$dir/c.conf" \
  -dataDir "$dir/data" -logDir "$dir/log" -transportPort "$TL_PORT"
host=$TL_PID
tl_wait_file "$dir/data/OrvantaRCConnector_ctrl.port" || tl_fail "hostile: no IPC port"
ipc_port=$(cat "$dir/data/OrvantaRCConnector_ctrl.port")
tl_spawn clients python3 -c "$IPC_PY"'
port = int(sys.argv[1])
held = [connect(port), connect(port)]            # silent: never an ident
s = connect(port); ident(s, "HalfWay"); s.sendall(b"\0"); held.append(s)
for i in range(14):                               # idle clients fill the table
    s = connect(port); ident(s, "Idle%d" % i); held.append(s)
print("ready", flush=True)
time.sleep(3600)
' "$ipc_port"
clients=$TL_PID
for ((i = 0; i < 200; i++)); do
  grep -q ready "$TL_TMP/clients.log" && break
  sleep 0.05
done
grep -q ready "$TL_TMP/clients.log" || tl_fail "hostile: the clients did not connect"
echo "Connector_mg/debugMode=9" >"$dir/c.conf"
start=$(date +%s%N)
HOME=$TL_TMP timeout 60 "$BIN" -configFile "$dir/c.conf" -dataDir "$dir/data" \
  -logDir "$TL_TMP/clientlog" -reloadConfig >>"$TL_TMP/client.out" 2>&1
took=$((($(date +%s%N) - start) / 1000000))
"$TL_BUILD/tests/ipc_daemon_standin" --name SystemTestSender --dir "$dir/data" \
  --send OrvantaRCConnector globalServPort 2 5961 127.0.0.1 || tl_fail "hostile: send failed"
for ((i = 0; i < 100; i++)); do
  grep -qF "Next global service id: 2 port: 5961" "$dir/log/Tolvasen.log" && break
  sleep 0.05
done
grep -qF "Next global service id: 2 port: 5961" "$dir/log/Tolvasen.log" ||
  tl_fail "hostile: -reloadConfig did not take effect"
echo "hostile: -reloadConfig took effect (the run took $took ms)"
stop_timed "$dir/data" "$dir/c.conf" "$host" hostile
echo "hostile: -stopService stopped the host in $STOP_TOOK ms"
tl_stop "$clients"

# ---- a type outside the catalogue, then a stop, in one write ---------------------
echo "== unknown type then stop"
dir=$TL_TMP/unknown
mkdir -p "$dir/data" "$dir/log"
: >"$dir/c.conf"
tl_free_port
tl_spawn unknown env HOME="$dir" "$BIN" -hostMode -noDaemonMode -configFile "$dir/c.conf" \
  -dataDir "$dir/data" -logDir "$dir/log" -transportPort "$TL_PORT"
host=$TL_PID
tl_wait_file "$dir/data/OrvantaRCConnector_ctrl.port" || tl_fail "unknown: no IPC port"
timeout 20 python3 -c "$IPC_PY"'
s = connect(int(sys.argv[1])); ident(s, "Mixed")
s.sendall(struct.pack(">Iiii", 19, 4, -1, -1) + b"abc\0" + struct.pack(">Iiii", 10, 0, -1, -1))
time.sleep(0.2)
' "$(cat "$dir/data/OrvantaRCConnector_ctrl.port")" || tl_fail "unknown: the client failed"
tl_wait_exit "$host" 10 || tl_fail "unknown: the stop behind the unknown type was lost"
[ "$TL_STATUS" = 0 ] || tl_fail "unknown: the host ended with status $TL_STATUS"
echo "unknown: the host stopped"
echo "all hostile IPC checks passed"
