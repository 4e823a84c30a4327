# lingering_tunnels_test.sh BUILD_DIR SOURCE_DIR: one tunnel's lingering
# sockets never take the descriptors that another tunnel needs. A host
# connector that may hold only 256 descriptors carries four sessions, each
# with a remote connector of its own. Through each of three of them, 65
# clients write 64 KiB and close their sending side, to servers behind the
# host that hold their socket buffers at 4 KiB and never read, so that 195
# sockets linger at the host, each with bytes owed. Half a second after the
# last close a fifth remote connects, and then 60 new circuits open at once
# through the fourth, bystander tunnel, which has no lingering socket of its
# own.
#
# Passes when: the host's descriptors show the lingering sockets before the
# newcomers come; the fifth remote is admitted at once (its session opens
# within 3 s of its start, at the first attempt); all 60 of the bystander's
# new circuits reach the server and carry 16 KiB each way, byte-exact, within
# 3 s; every server that never read is reset (let go with bytes it had not
# taken: for a newcomer's descriptor, or at the linger bound of 60 s without
# progress); the host holds at most 256 descriptors and still runs.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL" prlimit

limit=256 tunnels=3 per_tunnel=65 new=60 admit_s=3
lingering=$((tunnels * per_tunnel))
# The sockets that no newcomer needed go at the linger bound.
max_s=100
started=$SECONDS
now_s() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now_s)" 'BEGIN { printf "%.2f", b - a }'; }

# The host's service is the traffic tool's server: every tunnel's circuits
# reach it. The lingering circuits open once their tunnels are named; the
# bystander's once its port is named, after the fifth remote came.
closed_file=$TL_TMP/closed
then_file=$TL_TMP/bystander.port
tl_spawn_both_ends tail tail --closer client --conns "$per_tunnel" --tail-kib 64 --buffer 4096 \
  --never-read --closed-file "$closed_file" --settle-ms 500 --then-conns "$new" --then-kib 16 \
  --then-ms $((admit_s * 1000)) --then-connect-port-file "$then_file" --max-seconds "$max_s"
tool_pid=$BOTH_PID
tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
prlimit --pid "$CONN_HOST_PID" --nofile=$limit:$limit || tl_fail "prlimit"
ports=$CONN_REMOTE_PORT
for name in remote-2 remote-3 bystander; do
  tl_start_remote "$name" || tl_fail "session: $CONN_WHY"
  if [ "$name" = bystander ]; then
    bystander_port=$REMOTE_PORT
  else
    ports+=" $REMOTE_PORT"
  fi
done
base=$(tl_fd_count "$CONN_HOST_PID")
echo "host descriptors with four sessions open: $base (limit $limit)"

echo "$ports" >"$BOTH_CONNECT_FILE.tmp" && mv "$BOTH_CONNECT_FILE.tmp" "$BOTH_CONNECT_FILE"
tl_wait_file "$closed_file" 60 || tl_fail "the lingering circuits did not all close"
# What the closes leave at the host: sockets that linger, each owed bytes.
tl_wait_closes_answered $ports || tl_fail "the host did not answer every close"
held=$(tl_fd_count "$CONN_HOST_PID")
echo "host descriptors with $lingering sockets lingering over $tunnels tunnels: $held"
[ "$held" -ge $((base + lingering)) ]
tl_check "the $lingering lingering sockets hold host descriptors before the newcomers come" $?

# The fifth remote: admitted at once, or (without room) refused until the
# lingering sockets go; then the bystander's circuits, while they still linger.
t0=$(now_s)
admitted_first=0
if tl_start_remote newcomer; then
  admitted_first=1
  admit_took=$(since "$t0")
else
  echo "the fifth remote was refused: $CONN_WHY"
fi
echo "$bystander_port" >"$then_file.tmp" && mv "$then_file.tmp" "$then_file"
for ((i = 0; i < 20 * (admit_s + 20); i++)); do
  # Alive before the look: once it has ended, the look sees all it wrote.
  tool_alive=0
  tl_alive "$tool_pid" && tool_alive=1
  then_line=$(grep -m1 '^then ' "$TL_TMP/tail.log") && break
  [ "$tool_alive" = 1 ] || break
  sleep 0.05
done
[ -n "${then_line:-}" ] || tl_fail "the traffic tool did not report the bystander's circuits"
attempts=1
while [ "$admitted_first" = 0 ] && [ -z "${admit_took:-}" ] &&
  awk -v s="$(since "$t0")" 'BEGIN { exit !(s < 75) }'; do
  attempts=$((attempts + 1))
  if tl_start_remote "newcomer-$attempts"; then
    admit_took=$(since "$t0")
  else
    # The first refusal's output is kept; the retries' would only repeat it.
    rm -rf "$TL_TMP/newcomer-$attempts.log" "$TL_TMP/newcomer-$attempts"
    sleep 0.5
  fi
done
refused_circuits=$(cat "$TL_TMP"/host/*.log 2>/dev/null | grep -c "errno=24")
kept=$(cat "$TL_TMP"/host/*.log 2>/dev/null | grep -c "kept for authorized sessions")
echo "bystander: $then_line"
echo "fifth remote: admitted after ${admit_took:-never} s, at attempt $attempts"
echo "host log: $refused_circuits entries with errno=24, $kept refusals to keep room"

in_time=$(tl_word "$then_line" in_time) wrong=$(tl_word "$then_line" wrong)
refused=$(tl_word "$then_line" refused) took=$(tl_word "$then_line" seconds)
reached=$((new - refused))
[ "$in_time" = 1 ] && [ "$wrong" = 0 ] && [ "$refused" = 0 ]
tl_check "the bystander's $new new circuits byte-exact in $admit_s s ($took s, $reached reached)" $?
[ "$admitted_first" = 1 ] && awk -v s="$admit_took" -v b="$admit_s" 'BEGIN { exit !(s <= b) }'
tl_check "the fifth remote admitted at once (${admit_took:-never} s, attempt $attempts)" $?

tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
grep -v '^port=' "$TL_TMP/tail.log" | grep -v '^then ' | head -20
tl_check_lingering_end "$report" "$lingering" "$limit"
echo "took $((SECONDS - started)) s"
[ "$TL_CHECK_FAILED" = 0 ] || tl_fail "one tunnel's lingering sockets cost another tunnel or a new remote"
tl_stop_connectors
echo "lingering tunnels: all checks passed"
