# two_way_close_test.sh BUILD_DIR SOURCE_DIR: two honest connectors never
# stop each other. A host and a remote connector (transport time-out
# TW_TIMEOUT_MS, 5000 by default) on a tunnel shaped to TW_RATE_MBIT (200
# Mbit/s each way; 0: loopback as it is) carry 128 circuits of two-way bulk:
# the traffic tool plays the local clients in front of the remote and the
# local server behind the host, and streams a checked pattern both ways on
# each. Once every circuit has carried TW_WARM_KIB (64) each way, the server
# ends of circuits 0..63 and the client ends of 64..127 stop writing at the
# same moment and, a pause later (0, 1, 2 or 3 times TW_PAUSE_MS, 100 ms, by
# round), all close their sending side in order: the count each wrote is
# known. TW_ROUNDS (12) such rounds of 128 new circuits run one after another.
#
# Passes when: every byte arrives exact and each end that stayed open
# receives exactly the bytes its closing peer wrote, and then the end; no
# -1309 ("made no progress") in either connector's log; neither connector
# ended; and the session then carries 4 new circuits, 1 MiB each way,
# byte-exact.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"

timeout_ms=${TW_TIMEOUT_MS:-5000}
warm_kib=${TW_WARM_KIB:-64}
rate_mbit=${TW_RATE_MBIT:-200}
conns=${TW_CONNS:-128}
rounds=${TW_ROUNDS:-12}
pause_ms=${TW_PAUSE_MS:-100}
max_s=${TW_MAX_SECONDS:-100}
started=$SECONDS

tl_spawn_both_ends halfclose halfclose --conns "$conns" --rounds "$rounds" --warm-kib "$warm_kib" \
  --close-pause-ms "$pause_ms" --extra 4 --extra-kib 1024 --max-seconds "$max_s"
tool_pid=$BOTH_PID

if [ "$rate_mbit" != 0 ]; then
  tl_need tc
  tl_free_port
  CONN_TRANSPORT_PORT_FIXED=$TL_PORT
  tl_shape_link "$rate_mbit" "$CONN_TRANSPORT_PORT_FIXED"
fi
CONN_HOST_EXTRA=(-transportTimeout "$timeout_ms")
CONN_REMOTE_EXTRA=(-transportTimeout "$timeout_ms")
tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
host_pid=$CONN_HOST_PID remote_pid=$CONN_REMOTE_PID
tl_tell_both_ends

echo "$rounds rounds of $conns circuits of two-way bulk, $warm_kib KiB each way before the" \
  "closes, transport time-out $timeout_ms ms, link $([ "$rate_mbit" = 0 ] && echo loopback || echo "$rate_mbit Mbit/s")"
tl_wait_exit "$tool_pid" $((max_s + 10)) || tl_fail "the traffic tool did not finish"
tool_status=$TL_STATUS
cat "$TL_TMP/halfclose.log"

tl_check "every circuit byte-exact, each open end got exactly what its peer wrote before closing, and 4 new circuits carried afterwards" \
  "$tool_status"
stalls=$(cat "$TL_TMP"/host/*.log "$TL_TMP"/remote/*.log 2>/dev/null | grep -c -- "-1309")
grep -h -- "-1309" "$TL_TMP"/host/*.log "$TL_TMP"/remote/*.log 2>/dev/null | head -4
tl_check "no -1309 (made no progress) in either connector's log ($stalls found)" "$stalls"
tl_alive "$host_pid"
tl_check "the host connector still runs" $?
tl_alive "$remote_pid"
tl_check "the remote connector still runs" $?
echo "took $((SECONDS - started)) s"
[ "$TL_CHECK_FAILED" = 0 ] || tl_fail "two honest ends stopped each other"
tl_stop_connectors
echo "two-way close: all checks passed"
