# reserve_unproven_test.sh BUILD_DIR SOURCE_DIR: the reserve and the tails
# belong to authorized sessions. A host connector that may hold only 256
# descriptors (the top 48 of them kept for authorized sessions) carries one
# session with 150 open circuits and 45 more whose clients wrote 64 KiB and
# closed, to servers that never read: 45 sockets linger at the host. Then
# peers that never authenticate open as many TLS tunnels as the host lets
# them, each opening the command service on as many circuits as it may
# (unproven_peers.py tunnels), and hold them. Meanwhile the session opens 48
# new circuits at once, as many as the reserve holds.
#
# Passes when: all 48 new circuits reach the server and carry 16 KiB each way,
# byte-exact, within 5 s; no descriptor from the reserve line up is held by an
# unproven peer's transport or command circuit; connections that found no
# room were refused with a log entry; once the unproven peers leave, a new
# remote is admitted and its session opens; the host holds at most 256
# descriptors and still runs.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL" python3 prlimit ss

limit=256 idle=150 tails=45 new=48 new_s=5
line=$((limit - limit * 3 / 16))
max_s=100
started=$SECONDS

# The host's service is the traffic tool's server. The open and the closing
# circuits open once the remote's port is named; the new ones once it is
# named again, after the unproven peers hold their tunnels.
closed_file=$TL_TMP/closed
then_file=$TL_TMP/new.port
tl_spawn_both_ends tail tail --closer client --idle "$idle" --conns "$tails" --tail-kib 64 \
  --buffer 4096 --never-read --closed-file "$closed_file" --settle-ms 300 --then-conns "$new" \
  --then-kib 16 --then-ms $((new_s * 1000)) --then-connect-port-file "$then_file" \
  --max-seconds "$max_s"
tool_pid=$BOTH_PID
tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
prlimit --pid "$CONN_HOST_PID" --nofile=$limit:$limit || tl_fail "prlimit"
base=$(tl_fd_count "$CONN_HOST_PID")
tl_tell_both_ends
tl_wait_file "$closed_file" 60 || tl_fail "the closing circuits did not all close"
tl_wait_closes_answered "$CONN_REMOTE_PORT" || tl_fail "the host did not answer every close"
held=$(tl_fd_count "$CONN_HOST_PID")
echo "host descriptors: $base with the session, $held with $idle open circuits and $tails lingering"
[ "$held" -ge $((base + idle + tails)) ]
tl_check "the open circuits and the lingering sockets hold host descriptors" $?

timeout 200 python3 "$TL_SRC/tests/system/unproven_peers.py" "$CONN_TRANSPORT_PORT" tunnels \
  </dev/null >"$TL_TMP/unproven.out" 2>"$TL_TMP/unproven.log" &
unproven_pid=$!
tl_wait_file "$TL_TMP/unproven.out" 120 || tl_fail "the unproven peers did not finish"
read -r word held_tunnels _ most <"$TL_TMP/unproven.out"
[ "$word" = held ] || tl_fail "unproven peers: $word"
echo "unproven tunnels held: $held_tunnels, circuits opened in one at most: $most"
echo "host descriptors under the unproven tunnels: $(tl_fd_count "$CONN_HOST_PID")"

# The descriptors of the host's sockets whose local port (sport) or peer port
# (dport) is $2, from $1 up.
fds_from() {
  ss -Htnp state established "$3 = :$2" 2>/dev/null | grep -o "pid=$CONN_HOST_PID,fd=[0-9]*" |
    awk -F= -v line="$1" '$3 >= line { n++ } END { print n + 0 }'
}
# The session's own transport and command circuits came first, far below the
# line; every other transport or command socket is an unproven peer's.
controller_port=$(tr '\0' '\n' <"/proc/$CONN_HOST_PID/cmdline" | grep -A1 -x -- -commandSvcPort |
  tail -n 1)
in_reserve=$(($(fds_from "$line" "$CONN_TRANSPORT_PORT" sport) + $(fds_from "$line" "$controller_port" dport)))
echo "unproven descriptors from the reserve line ($line) up: $in_reserve"
# What the host holds from the line up, by the port it reaches (for a failure).
ss -Htanp 2>/dev/null | grep "pid=$CONN_HOST_PID," |
  awk -v line="$line" '{ match($0, /fd=[0-9]+/); fd = substr($0, RSTART + 3, RLENGTH - 3)
    if (fd + 0 >= line) print "fd " fd ": " $1 " " $4 " -> " $5 }' | sort -n -k2 >"$TL_TMP/reserve.txt"
echo "host sockets from the line up: $(wc -l <"$TL_TMP/reserve.txt")"
ss -Htanp 2>/dev/null | grep "pid=$CONN_HOST_PID," >"$TL_TMP/host-sockets.txt"
[ "$in_reserve" = 0 ]
tl_check "no unproven peer keeps a descriptor in the reserve" $?

echo "$CONN_REMOTE_PORT" >"$then_file.tmp" && mv "$then_file.tmp" "$then_file"
for ((i = 0; i < 20 * (new_s + 55); i++)); do
  # Alive before the look: once it has ended, the look sees all it wrote.
  tool_alive=0
  tl_alive "$tool_pid" && tool_alive=1
  then_line=$(grep -m1 '^then ' "$TL_TMP/tail.log") && break
  [ "$tool_alive" = 1 ] || break
  sleep 0.05
done
[ -n "${then_line:-}" ] || tl_fail "the traffic tool did not report the new circuits"
echo "new circuits: $then_line"
in_time=$(tl_word "$then_line" in_time) wrong=$(tl_word "$then_line" wrong)
refused=$(tl_word "$then_line" refused) took=$(tl_word "$then_line" seconds)
echo "served: $((new - refused)) of $new"
[ "$in_time" = 1 ] && [ "$wrong" = 0 ] && [ "$refused" = 0 ]
tl_check "the session's $new new circuits byte-exact in $new_s s ($took s)" $?
now=$(tl_fd_count "$CONN_HOST_PID")
echo "host descriptors with the new circuits: $now"
kept=$(cat "$TL_TMP"/host/*.log 2>/dev/null | grep -c "kept for authorized sessions")
echo "host log: $kept entries of connections refused to keep room"
[ "$kept" -ge 1 ]
tl_check "the unproven connections that found no room were refused with a log entry" $?

# Once the unproven peers leave, a legitimate remote gets in.
kill "$unproven_pid"
wait "$unproven_pid" 2>/dev/null
t0=$SECONDS attempts=0 admitted=0
while [ $((SECONDS - t0)) -lt 15 ]; do
  attempts=$((attempts + 1))
  if tl_start_remote "newcomer-$attempts"; then
    admitted=1
    break
  fi
  sleep 0.5
done
echo "new remote: admitted=$admitted after $((SECONDS - t0)) s, attempt $attempts"
[ "$admitted" = 1 ]
tl_check "a new remote is admitted once the unproven peers left" $?

tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
echo "$report"
now=$(tl_fd_count "$CONN_HOST_PID")
[ "$now" -le "$limit" ]
tl_check "the host holds $now descriptors, within its limit" $?
tl_alive "$CONN_HOST_PID"
tl_check "the host connector still runs" $?
echo "took $((SECONDS - started)) s"
[ "$TL_CHECK_FAILED" = 0 ] || tl_fail "unproven peers cost the authorized session"
tl_stop_connectors
echo "reserve and unproven peers: all checks passed"
