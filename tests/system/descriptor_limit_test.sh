# descriptor_limit_test.sh BUILD_DIR SOURCE_DIR: a host connector that may
# hold only 256 descriptors keeps room for its authorized session. With a
# session open, the host's RLIMIT_NOFILE is lowered to 256; then peers that
# never authenticate open as many TLS tunnels as the host lets them, each
# opening the command service on eight circuits, and hold them. The open
# session still opens ten new circuits that carry data byte-exact, and the
# host stays within its limit and alive.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" "$TL_TOOL" python3 prlimit

tl_start_echo
tl_start_connectors "$ECHO_PORT" || tl_fail "session: $CONN_WHY"
prlimit --pid "$CONN_HOST_PID" --nofile=256:256 || tl_fail "prlimit"
echo "host descriptors before: $(tl_fd_count "$CONN_HOST_PID")"

timeout 200 python3 "$TL_SRC/tests/system/unproven_peers.py" "$CONN_TRANSPORT_PORT" tunnels \
  </dev/null >"$TL_TMP/tunnels.out" 2>"$TL_TMP/tunnels.log" &
tunnels_pid=$!
tl_wait_file "$TL_TMP/tunnels.out" 120 || tl_fail "the unauthorized tunnels did not finish"
read -r word held _ most <"$TL_TMP/tunnels.out"
[ "$word" = held ] || tl_fail "tunnels: $word"
echo "unauthorized tunnels held: $held, circuits opened in one at most: $most"
[ "$held" -ge 8 ] || tl_fail "only $held unauthorized tunnels were admitted"
# circuit 0 and at most four command circuits before authorization
[ "$most" -le 5 ] || tl_fail "an unauthorized tunnel had $most circuits opened"
echo "host descriptors under the tunnels: $(tl_fd_count "$CONN_HOST_PID")"

"$TL_TOOL" many --port "$CONN_REMOTE_PORT" --conns 10 --mib-each 1 --max-seconds 60 ||
  tl_fail "the authorized session could not open 10 circuits"
now=$(tl_fd_count "$CONN_HOST_PID")
echo "host descriptors with the session's circuits: $now"
[ "$now" -le 256 ] || tl_fail "the host holds $now descriptors"

kill "$tunnels_pid"
wait "$tunnels_pid" 2>/dev/null
tl_alive "$CONN_HOST_PID" || tl_fail "the host connector ended"
tl_stop_connectors
echo "descriptor limit: all checks passed"
