# lingering_descriptors_test.sh BUILD_DIR SOURCE_DIR: sockets that linger
# after their circuits closed never cost a new circuit its descriptor. A host
# connector that may hold only 256 descriptors carries as many circuits to
# the server behind it as leave it two spare (about 237): 128 whose server
# holds its socket buffers at 4 KiB and never reads, and the rest held open. The clients of those 128 each write 64 KiB
# and close their sending side, so that the host owes each server far more
# than it takes and each socket lingers; half a second later 128 new circuits
# open at once.
#
# Passes when: all 128 new circuits open and carry 16 KiB each way, byte-exact,
# within 3 s; every server that never read is reset (let go with bytes it had
# not taken: for a new circuit's descriptor, or at the linger bound of 60 s
# without progress); the host holds at most 256 descriptors and still runs.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL" prlimit

limit=256 closing=128 new=128
# The sockets that no new circuit needed go at the linger bound.
max_s=90
started=$SECONDS

# The host connects to the tool's server only once circuits open.
tl_free_port
port=$TL_PORT
tl_start_connectors "$port" || tl_fail "session: $CONN_WHY"
prlimit --pid "$CONN_HOST_PID" --nofile=$limit:$limit || tl_fail "prlimit"
base=$(tl_fd_count "$CONN_HOST_PID")
held=$((limit - base - closing - 2))
echo "host descriptors with the session open: $base (limit $limit); circuits: $held held and" \
  "$closing closing, then $new new"
tl_spawn_both_ends tail tail --port "$port" --idle "$held" --conns "$closing" --closer client \
  --tail-kib 64 --buffer 4096 --never-read --then-conns "$new" --then-kib 16 --then-ms 3000 \
  --settle-ms 500 --max-seconds "$max_s"
tool_pid=$BOTH_PID
tl_tell_both_ends
tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
grep -v '^port=' "$TL_TMP/tail.log" | head -20
refused=$(cat "$TL_TMP"/host/*.log 2>/dev/null | grep -c "errno=24")
echo "circuits the host could not open for want of a descriptor: $refused"
report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"

in_time=$(tl_word "$report" then_in_time) wrong=$(tl_word "$report" then_wrong)
[ "$in_time" = 1 ] && [ "$wrong" = 0 ]
tl_check "all $new new circuits carried byte-exact within 3 s ($(tl_word "$report" then_seconds) s)" $?
tl_check_lingering_end "$report" "$closing" "$limit"
echo "took $((SECONDS - started)) s"
[ "$TL_CHECK_FAILED" = 0 ] || tl_fail "lingering sockets cost new circuits their descriptors"
tl_stop_connectors
echo "lingering descriptors: all checks passed"
