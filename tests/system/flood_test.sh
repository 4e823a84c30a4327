# flood_test.sh BUILD_DIR SOURCE_DIR: peers that never authenticate cannot
# starve a host connector. With a session open, two floods are held against
# the host's transport port: four TLS tunnels that each open the command
# service on every circuit, and 1030 connections that each send part of a
# ClientHello and then wait, renewed at 12 a second. Under both, the open
# session still opens 64 new circuits that carry data byte-exact, a second
# remote connector still connects and gets its session, the host's
# descriptors stay clear of the reserve, and the closed connections are
# logged a few times only.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" "$TL_TOOL" python3

cat >"$TL_TMP/flood.py" <<'PY'
import resource, socket, ssl, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
deadline = time.monotonic() + 150  # never outlives its test
held = []

def hold(renew=None):
    # Until the test ends us; renew() runs 12 times a second.
    while time.monotonic() < deadline:
        time.sleep(1 / 12)
        if renew:
            renew()

def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data

if mode == "circuits":
    # Circuit 0, then the command service (type 1) on circuits 1..255; counts
    # the circuits the host opened for each tunnel.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    counts = []
    for _ in range(4):
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
        s.sendall(bytes([1, 0, 0, 1, 0]) +
                  b"".join(bytes([1, vc, 0, 1, 1]) for vc in range(1, 256)))
        opened = answered = 0
        while answered < 256:
            head = read_exact(s, 4)
            read_exact(s, head[2] << 8 | head[3])
            if head[0] in (2, 4):  # VC opened, VC closed
                answered += 1
                opened += head[0] == 2
        counts.append(opened)
        held.append(s)
    print("opened", *counts, flush=True)
    hold()
else:
    # Part of a ClientHello, then silence.
    part = b"\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + b"\x11" * 20
    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(part)
            held.append(s)
        except OSError:
            pass
    for _ in range(1030):
        one()
        time.sleep(0.002)  # paced below the host's accept rate: no SYN is dropped
    print("flooding", len(held), flush=True)
    hold(one)
PY

tl_start_echo
tl_start_connectors "$ECHO_PORT" || tl_fail "first session: $CONN_WHY"
host_log=$TL_TMP/host/Tolvasen.log
fds() { ls "/proc/$CONN_HOST_PID/fd" 2>/dev/null | wc -l; }
max_fds=$(fds)

# flood MODE: starts a flood in the background (FLOOD_PID); it prints one line
# and holds its connections until the test ends it (at most 150 s).
flood() {
  timeout 200 python3 "$TL_TMP/flood.py" "$CONN_TRANSPORT_PORT" "$1" </dev/null \
    >"$TL_TMP/$1.out" 2>"$TL_TMP/$1.log" &
  FLOOD_PID=$!
}

flood circuits
circuits_pid=$FLOOD_PID
tl_wait_file "$TL_TMP/circuits.out" 60 || tl_fail "the circuit flood did not finish its opens"
read -r word a b c d <"$TL_TMP/circuits.out"
[ "$word" = opened ] || tl_fail "circuit flood: $word"
for n in $a $b $c $d; do
  # circuit 0 and at most four command circuits before authorization
  [ "$n" -le 5 ] || tl_fail "an unauthorized tunnel had $n circuits opened"
done
echo "circuit flood: circuits opened per tunnel: $a $b $c $d"

flood hellos
hellos_pid=$FLOOD_PID
tl_wait_file "$TL_TMP/hellos.out" 120 || tl_fail "the handshake flood did not start"
read -r word n <"$TL_TMP/hellos.out"
echo "handshake flood: $n connections made"
now=$(fds)
[ "$now" -gt "$max_fds" ] && max_fds=$now

# The open session opens new circuits while both floods are held.
"$TL_TOOL" many --port "$CONN_REMOTE_PORT" --conns 64 --mib-each 1 --max-seconds 120 ||
  tl_fail "the authorized session could not open 64 circuits under the floods"
now=$(fds)
[ "$now" -gt "$max_fds" ] && max_fds=$now

# A second remote connector still connects and gets its session.
rdir=$TL_TMP/remote2
mkdir -p "$rdir"
: >"$rdir/Kestil.conf"
tl_free_port
r2_ssh=$TL_PORT
tl_free_port
r2_cmd=$TL_PORT
# A handshake that the host has held for less than its grace is never pushed
# out for a newcomer, so a remote that arrives in the first seconds of a flood
# is turned away, as any would be; like an operator, the test tries again, for
# at most 20 s.
connected=0
start=$SECONDS
while [ $((SECONDS - start)) -lt 20 ]; do
  tl_spawn connector-remote2 "$TL_BUILD/connector/connector" -remoteMode -noDaemonMode \
    -logDir "$rdir" -configFile "$rdir/Kestil.conf" -dataDir "$rdir" \
    -caFile "$TL_TMP/host/root.pem" -transportHost 127.0.0.1 \
    -transportPort "$CONN_TRANSPORT_PORT" -commandSvcPort "$r2_cmd" -sshSvcPort "$r2_ssh"
  remote2=$TL_PID
  if tl_wait_port "$r2_cmd" "$remote2"; then
    connected=1
    break
  fi
  wait "$remote2" 2>/dev/null
done
[ "$connected" = 1 ] || tl_fail "the second remote connector did not connect"
timeout 30 "$TL_BUILD/tests/$TL_MANAGER_STANDIN" --port "$r2_cmd" --request-session \
  >"$TL_TMP/manager2.log" 2>&1 || tl_fail "the second remote's session was not accepted"
"$TL_TOOL" many --port "$r2_ssh" --conns 8 --mib-each 1 --max-seconds 60 ||
  tl_fail "the second remote's session carried no data"
echo "a second remote connected and carried data under the floods"
now=$(fds)
[ "$now" -gt "$max_fds" ] && max_fds=$now
echo "host descriptors at most $max_fds"
# Past that line the accept loop closes every new connection at once.
[ "$max_fds" -le 831 ] || tl_fail "the host used $max_fds descriptors"

kill "$circuits_pid" "$hellos_pid"
wait "$circuits_pid" "$hellos_pid" 2>/dev/null
tl_alive "$CONN_HOST_PID" || tl_fail "the host connector ended under the floods"
entries=$(grep -c "Error -1322:processConnections:" "$host_log")
echo "admission log entries: $entries"
[ "$entries" -ge 1 ] || tl_fail "the closed connections were not logged"
# One entry, then at most one per 10 s.
[ "$entries" -le 20 ] || tl_fail "$entries log entries for the closed connections"
tl_stop "$remote2"
tl_stop_connectors
echo "flood: all checks passed"
