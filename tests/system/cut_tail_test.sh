# cut_tail_test.sh BUILD_DIR SOURCE_DIR: what is left of a cut stream costs
# nothing once its application is gone, and no reader takes a stream that
# lost bytes for a complete one. Each case below runs a host and a remote
# connector of its own, all cases at the same time; applications keep the
# kernel's default socket buffers.
#
# A dead tail: on CT_CONNS (4) circuits the server behind the host sends 16
# MiB and the client in front of the remote reads CT_READ_RATE (1000000)
# bytes a second. Once each client has got CT_FLOWING_KIB (1024) KiB (its
# kernel says), the host connector gets SIGKILL, so the remote
# holds each client's socket with what it still owes it. 0.5 s later the
# clients end badly: each stops reading, closes its sending side and, 0.5 s
# later, closes with bytes unread, so its kernel resets the connection (the
# remote's kernel may still report the bytes it had queued as unsent).
#   dead-tails        every client does so: the remote must end within
#                     CT_EXIT_S (2) s of the clients' close
#   dead-tails-plain  the same with a plain close (no half-close first)
#   dead-beside-live  2 clients do so while 2 others read on at
#                     CT_LIVE_RATE (200000) bytes a second: while the remote
#                     lingers for those, it uses under CT_CPU_SHARE (0.02) of
#                     a core (its user and system time from /proc, sampled
#                     from 0.3 s after the close for up to 4 s, at least 2 s);
#                     the live clients get what the remote owed them, then
#                     the reset of their cut stream
# The CPU bound is absolute CPU time over wall time, so a loaded machine does
# not move it; a connector that waits on its sockets uses next to nothing in
# a sanitizer build as well, so the bound holds there too.
#
# Both ends shutting at once:
#   both-shut  on CT_SHUT_CONNS (16) circuits both applications send
#              CT_SHUT_KIB (4096) KiB, both shut their sending side in the
#              same moment and read on: each reader gets every byte and then
#              the end, or a reset (the protocol carries no half-close, so a
#              circuit ends with its first close and what is still under way
#              the other way is dropped). Never fewer bytes and a clean end;
#              and each sender whose bytes were dropped sees a reset too.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"

conns=${CT_CONNS:-4}
rate=${CT_READ_RATE:-1000000}
live_rate=${CT_LIVE_RATE:-200000}
exit_s=${CT_EXIT_S:-2}
cpu_share=${CT_CPU_SHARE:-0.02}
shut_conns=${CT_SHUT_CONNS:-16}
shut_kib=${CT_SHUT_KIB:-4096}
flowing_kib=${CT_FLOWING_KIB:-1024}
started=$SECONDS

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_flowing PORT COUNT BYTES SECONDS: waits until COUNT connections to
# 127.0.0.1:PORT have each received BYTES (their kernel says); false when
# SECONDS pass first.
wait_flowing() {
  local i n
  for ((i = 0; i < $4 * 20; i++)); do
    n=$(ss -Htni "dport = :$1" 2>/dev/null | grep -o 'bytes_received:[0-9]*' |
      awk -F: -v b="$3" '$2 >= b' | wc -l)
    [ "$n" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# dead_case HOW: a dead-tails case (see above).
dead_case() {
  local how=$1 dead=$conns close_ms=500 args=(--read-rate "$rate") report i
  case $how in
  dead-tails-plain) close_ms=0 ;;
  dead-beside-live) dead=2 args=(--read-rate "$live_rate") ;;
  esac
  local flag=$TL_TMP/dead
  tl_spawn_both_ends cut cut --conns "$conns" --closer server --tail-kib 16384 --max-seconds 90 \
    --dead-file "$flag" --dead-conns "$dead" --dead-close-ms "$close_ms" "${args[@]}"
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  local remote=$CONN_REMOTE_PID
  tl_tell_both_ends
  # Once every download is under way (a loaded machine may take seconds to
  # start them), the remote holds what it still owes each client.
  wait_flowing "$CONN_REMOTE_PORT" "$conns" $((flowing_kib * 1024)) 60 ||
    tl_fail "the downloads did not get $flowing_kib KiB each within 60 s"
  kill -KILL "$CONN_HOST_PID"
  local killed
  killed=$(now_ms)
  sleep 0.5
  touch "$flag"
  tl_wait_file "$flag.closed" 10 || tl_fail "the clients did not close"
  local closed
  closed=$(now_ms)
  # The remote's CPU while it lingers, from just after the close.
  sleep 0.3
  "$TL_TOOL" cpu --pid "$remote" --wait-ms 4000 >"$TL_TMP/cpu.log" 2>&1 &
  local sampler=$!
  local gone=""
  for ((i = 0; i < 70 * 20; i++)); do
    tl_alive "$remote" || { gone=$(now_ms) && break; }
    sleep 0.05
  done
  wait "$sampler"
  tl_wait_exit "$tool_pid" 100 || tl_fail "the traffic tool did not finish"
  report=$(grep -m1 '^cut ' "$TL_TMP/cut.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/cut.log"
  local cpu
  cpu=$(grep -m1 '^cpu ' "$TL_TMP/cpu.log") || tl_fail "no CPU figure: $(cat "$TL_TMP/cpu.log")"
  echo "$cpu"
  local share seconds
  share=$(tl_word "$cpu" share) seconds=$(tl_word "$cpu" seconds)
  [ "$(tl_word "$report" dead)" = "$dead" ] || tl_fail "the clients did not all end badly"
  [ "$(tl_word "$report" dead_unread_min)" -gt 0 ] ||
    tl_fail "a client closed with nothing unread: its kernel sent no reset"
  if [ -n "$gone" ]; then
    echo "the remote ended $((gone - closed)) ms after the clients' close," \
      "$((gone - killed)) ms after the host was killed"
  else
    echo "the remote still ran 70 s after the clients' close"
  fi
  if [ "$how" = dead-beside-live ]; then
    awk -v s="$seconds" 'BEGIN { exit !(s >= 2) }' ||
      tl_fail "the live tails ended too soon to measure the CPU ($seconds s)"
    awk -v x="$share" -v b="$cpu_share" 'BEGIN { exit !(x < b) }'
    tl_check "the remote used $share of a core over $seconds s while it lingered (bound $cpu_share)" $?
    local live=$((conns - dead))
    [ "$(tl_word "$report" resets)" = "$live" ] && [ "$(tl_word "$report" cuts)" = 0 ] &&
      [ "$(tl_word "$report" wrong)" = 0 ]
    tl_check "each live client got its bytes, then the reset ($(tl_word "$report" resets) of $live)" $?
    [ -n "$gone" ]
    tl_check "the remote ended by itself after its tails" $?
  else
    [ -n "$gone" ] && [ $((gone - closed)) -le $((exit_s * 1000)) ]
    tl_check "the remote ended within $exit_s s of the clients' close" $?
  fi
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a dead tail held the remote"
  tl_stop_connectors
  echo "PASS"
}

for how in dead-tails dead-tails-plain dead-beside-live; do
  tl_beside "$how" dead_case "$how"
done
tl_beside both-shut tl_both_shut_case "$shut_conns" "$shut_kib"
echo "dead tails: $conns downloads read at $rate bytes/s (live ones at $live_rate), the host" \
  "killed once each had $flowing_kib KiB; both-shut: $shut_conns circuits, $shut_kib KiB each way"
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "cut tail: all checks passed"
