#!/usr/bin/env bash
# soak.sh [SECONDS] [BUILD_DIR]: a long run of tunnel and circuit churn through
# real connectors, outside the test command. One host connector serves
# SOAK_TUNNELS remote connectors (default 4), each with its session open. For
# SECONDS (default 60) it goes round the remotes: each round opens
# SOAK_CONNS circuits at once through one tunnel (default 16), every one
# carrying 1 MiB there and back, byte-checked by the traffic tool; every
# SOAK_RESTART-th round (default 5) that remote is stopped and a new one
# connects in its place, so tunnels come and go too. The host's descriptors
# and resident memory are sampled after every round; the run fails when a
# transfer fails, a connector ends, or the host's descriptors or memory grow
# after the warm-up. Everything runs in a private network namespace on
# 127.0.0.1.
set -uo pipefail
seconds=${1:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$src/build}" && pwd)
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" "$TL_TOOL"
tunnels=${SOAK_TUNNELS:-4}
conns=${SOAK_CONNS:-16}
restart_every=${SOAK_RESTART:-5}

tl_start_echo
tl_start_connectors "$ECHO_PORT" || tl_fail "first session: $CONN_WHY"
host=$CONN_HOST_PID
remote_pid=("$CONN_REMOTE_PID")
remote_port=("$CONN_REMOTE_PORT")
made=1

# start_remote I: a remote connector in slot I with its session open.
start_remote() {
  made=$((made + 1))
  tl_start_remote "remote-$made" || tl_fail "remote $made: $CONN_WHY"
  remote_pid[$1]=$REMOTE_PID
  remote_port[$1]=$REMOTE_PORT
}

for ((i = 1; i < tunnels; i++)); do
  start_remote "$i"
done

fds() { ls "/proc/$host/fd" 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$host/status"; }

rounds=0 mib=0 restarts=0
start=$(date +%s)
warm_fds="" warm_kb="" max_fds=0 max_kb=0
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
  i=$((rounds % tunnels))
  if [ "$rounds" -ge "$tunnels" ] && [ $((rounds % restart_every)) -eq 0 ]; then
    tl_stop "${remote_pid[$i]}"
    start_remote "$i"
    restarts=$((restarts + 1))
  fi
  "$TL_TOOL" many --port "${remote_port[$i]}" --conns "$conns" --mib-each 1 --max-seconds 120 \
    >/dev/null || tl_fail "round $rounds: a transfer through tunnel $i failed"
  tl_alive "$host" || tl_fail "the host connector ended"
  rounds=$((rounds + 1))
  mib=$((mib + conns * 2))
  f=$(fds) k=$(rss_kb)
  [ "$f" -gt "$max_fds" ] && max_fds=$f
  [ "$k" -gt "$max_kb" ] && max_kb=$k
  # The warm-up: one round on every tunnel and the first restart.
  if [ -z "$warm_fds" ] && [ "$rounds" -ge $((tunnels + restart_every)) ]; then
    warm_fds=$f warm_kb=$k
  fi
done
end_fds=$(fds) end_kb=$(rss_kb)
[ -n "$warm_fds" ] || { warm_fds=$end_fds warm_kb=$end_kb; }
echo "soak: ${seconds}s, $tunnels tunnels, $rounds rounds of $conns circuits," \
  "$((rounds * conns)) circuits, $mib MiB checked, $restarts tunnels replaced"
echo "soak: host descriptors after warm-up $warm_fds, at the end $end_fds, at most $max_fds"
echo "soak: host resident memory after warm-up ${warm_kb} KiB, at the end ${end_kb} KiB," \
  "at most ${max_kb} KiB"
status=0
# Flat: no descriptor kept per round; memory within 8 MiB of the warm-up.
if [ "$end_fds" -gt $((warm_fds + 4)) ]; then
  echo "soak: FAIL: descriptors grew from $warm_fds to $end_fds"
  status=1
fi
if [ "$end_kb" -gt $((warm_kb + 8192)) ]; then
  echo "soak: FAIL: resident memory grew from $warm_kb KiB to $end_kb KiB"
  status=1
fi
tl_stop_connectors
exit $status
