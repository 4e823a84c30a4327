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

tl_start_echo
tl_start_connectors "$ECHO_PORT" || tl_fail "first session: $CONN_WHY"
host_log=$TL_TMP/host/Tolvasen.log
fds() { ls "/proc/$CONN_HOST_PID/fd" 2>/dev/null | wc -l; }
max_fds=$(fds)

# flood MODE: starts a flood in the background (FLOOD_PID); it prints one line
# and holds its connections until the test ends it (at most 150 s).
flood() {
  timeout 200 python3 "$TL_SRC/tests/system/unproven_peers.py" "$CONN_TRANSPORT_PORT" "$1" \
    </dev/null >"$TL_TMP/$1.out" 2>"$TL_TMP/$1.log" &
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
