# close_stall_test.sh BUILD_DIR SOURCE_DIR: a circuit's close never makes the
# tunnel wait for its application. A host and a remote connector carry
# TS_CONNS (4) circuits whose application in front of the remote holds its
# socket buffers at 4 KiB and never reads, and one more circuit that echoes
# 64-byte messages. The echo's usual round trip is measured first (200 round
# trips); then the server behind the host writes a tail of TS_TAIL_KIB (256)
# KiB, far more than the buffers hold, on each of the others and closes it,
# and round trips go on until every one of those applications has seen its
# end.
#
# Passes when: each application that never read is let go with a reset that
# it sees, at the linger bound of TS_LINGER_S (60) s without progress (from 1
# s before it to 5 s after it, counted from the close: never before it,
# never much later); the echo's round trips all through the closes stay
# within their usual figure (median at most 4 times the usual one and 2 ms,
# slowest under 200 ms); both connectors still run.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"

conns=${TS_CONNS:-4}
tail_kib=${TS_TAIL_KIB:-256}
linger_s=${TS_LINGER_S:-60}
max_s=$((linger_s + 20))
started=$SECONDS

tl_spawn_both_ends tail tail --conns "$conns" --closer server --tail-kib "$tail_kib" \
  --buffer 4096 --never-read --rtt-count 200 --size 64 --max-seconds "$max_s"
tool_pid=$BOTH_PID
tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
tl_tell_both_ends
tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
grep -v '^port=' "$TL_TMP/tail.log"

resets=$(tl_word "$report" resets)
first=$(tl_word "$report" end_after_min_s) last=$(tl_word "$report" end_after_max_s)
base_p50=$(tl_word "$report" rtt_base_p50_us) base_max=$(tl_word "$report" rtt_base_max_us)
p50=$(tl_word "$report" rtt_close_p50_us) slowest=$(tl_word "$report" rtt_close_max_us)
count=$(tl_word "$report" rtt_close_count)
echo "round trips: usual median $base_p50 us, slowest $base_max us; during the closes" \
  "($count) median $p50 us, slowest $slowest us"
[ "$resets" = "$conns" ]
tl_check "every application that never read was reset ($resets of $conns)" $?
awk -v a="$first" -v b="$last" -v l="$linger_s" 'BEGIN { exit !(a >= l - 1 && b <= l + 5) }'
tl_check "at the linger bound (from $first to $last s after the close)" $?
awk -v p="$p50" -v b="$base_p50" -v n="$count" 'BEGIN { exit !(n > 0 && p <= 4 * b + 2000) }'
tl_check "the echo's median during the closes stays within its usual figure" $?
awk -v s="$slowest" -v n="$count" 'BEGIN { exit !(n > 0 && s < 200000) }'
tl_check "the slowest round trip during the closes under 200 ms" $?
tl_alive "$CONN_HOST_PID"
tl_check "the host connector still runs" $?
tl_alive "$CONN_REMOTE_PID"
tl_check "the remote connector still runs" $?
echo "took $((SECONDS - started)) s"
[ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a close held up the tunnel or its socket was not let go"
tl_stop_connectors
echo "close stall: all checks passed"
