# notice_stall_test.sh BUILD_DIR SOURCE_DIR: a host connector's activity
# notices to its controller daemon (two per circuit the service accepted)
# while circuits come and go and the controller misbehaves. The controller
# (notice_daemon.py) records each notice with the ordinal of the connection
# it came on; the host's service records each circuit's start and end, when
# the host posts the notices. Cases, side by side, each with its own session:
#  - close: the controller stalls (reads and accepts nothing) for
#    NOTICE_STALL_S, then reads, closing each connection at its end: no
#    notice of an older connection arrives after one of a newer connection,
#    and at least 99% of the notices posted after the resume arrive;
#  - keep: the same, but it keeps each connection open once read to its end:
#    at least 95% of the notices posted from 5 s after the resume arrive;
#  - slow: it stalls for NOTICE_SLOW_STALL_S, then takes 1 ms per notice: at
#    most 1% (NOTICE_SLOW_LOST_PCT) of the notices posted after the resume
#    are lost;
#  - steady: the controller reads a notice every NOTICE_STEADY_MS from the
#    start, slower than notices come, for NOTICE_STEADY_S: the host never
#    gives it up nor says it took nothing (the host's waits count from its
#    progress), and it reads to the end;
#  - restart: the controller is killed and started again on the same port,
#    NOTICE_RESTARTS times: its first notice comes within 1 s of each start;
#  - descriptors: a host held to 256 descriptors, nearly all taken by sockets
#    that linger after their circuits closed (their applications never read),
#    carries 20 new circuits: all 40 of their notices arrive;
#  - stop and term: with the controller stalled past the IPC time-out (15 s)
#    while notices wait (for NOTICE_STOP_AT_S), -stopService ends the host
#    within 2 s, and SIGTERM within 1 s; the controller then resumes at 1 ms
#    a notice and reads to the end: the notices it received and those the
#    host's entries count as dropped make the notices posted;
#  - unheard-stop, unheard-term, outage-stop and outage-term: circuits come
#    for NOTICE_UNHEARD_S while no controller listens, or after it listened
#    and has been gone for NOTICE_OUTAGE_S; then -stopService or SIGTERM: the
#    notices received and those the host's entries count as dropped make the
#    notices posted (to within 2), however many entries the log's limits
#    would have left out, and the stop's own entry is there. The default
#    cases run unheard-stop and outage-term. By hand, a minute of churn:
#      NOTICE_CASES="unheard-stop unheard-term outage-stop outage-term" \
#        NOTICE_UNHEARD_S=60 NOTICE_UNHEARD_RATE=300 bash ...
# A stall matters once the host's send to the controller has waited the IPC
# time-out (15 s) on full socket buffers: the host gives the connection up
# and opens another, which the stall cases check. The figures are printed.
#
# By default the stalls pass the time-out by a few seconds, with the largest
# socket buffers the kernel grows to (net.ipv4.tcp_wmem and tcp_rmem, in this
# script's namespace only) at NOTICE_BUFFER_MAX (64 KiB), so that 100
# circuits a second (NOTICE_RATE) fill them in a few seconds: the same give-up
# and reconnection as after a minute with larger buffers, sooner. This takes
# about 60 s. The full figures, by hand:
#   NOTICE_STALL_S=60 NOTICE_SLOW_STALL_S=120 NOTICE_AFTER_S=30 NOTICE_RATE=300 \
#     NOTICE_SLOW_RATE=150 NOTICE_BUFFER_MAX=1048576 \
#     bash tests/system/notice_stall_test.sh build .
# The slow case's rate stays below what a controller that takes 1 ms a notice
# takes. NOTICE_BUFFER_MAX=kernel keeps the kernel's settings: where it lets
# a receive buffer grow to tens of MB, no stall of a minute fills it.
# The steady reader of a busy host, restarts 6 s apart and a stop after a
# minute's stall, with the kernel's buffers, by hand:
#   NOTICE_CASES=steady NOTICE_STEADY_MS=5 NOTICE_STEADY_S=120 NOTICE_RATE=650 \
#     NOTICE_BUFFER_MAX=kernel bash tests/system/notice_stall_test.sh build .
#   NOTICE_CASES=restart NOTICE_RESTARTS=6 NOTICE_RESTART_GAP_S=6 \
#     NOTICE_RESTART_RATE=650 NOTICE_BUFFER_MAX=kernel bash ...
#   NOTICE_CASES="stop term" NOTICE_STOP_AT_S=60 NOTICE_STOP_RATE=650 \
#     NOTICE_BUFFER_MAX=kernel bash ...
# NOTICE_CASES="close keep" runs only those cases; TL_CONNECTOR=/path/to/connector
# runs another build's connector with this tree's stand-ins and tools.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session python3 prlimit "$TL_TOOL"
BIN=${TL_CONNECTOR:-$TL_BUILD/connector/connector}
PY=$TL_SRC/tests/system/notice_daemon.py

STALL_S=${NOTICE_STALL_S:-25}
SLOW_STALL_S=${NOTICE_SLOW_STALL_S:-25}
BUFFER_MAX=${NOTICE_BUFFER_MAX:-65536}
AFTER_S=${NOTICE_AFTER_S:-10}
RATE=${NOTICE_RATE:-100}
SLOW_RATE=${NOTICE_SLOW_RATE:-$RATE}
SLOW_LOST_PCT=${NOTICE_SLOW_LOST_PCT:-1}
STEADY_MS=${NOTICE_STEADY_MS:-400}
STEADY_S=${NOTICE_STEADY_S:-40}
RESTARTS=${NOTICE_RESTARTS:-3}
RESTART_GAP_S=${NOTICE_RESTART_GAP_S:-0}
RESTART_RATE=${NOTICE_RESTART_RATE:-20}
STOP_AT_S=${NOTICE_STOP_AT_S:-22}
STOP_RATE=${NOTICE_STOP_RATE:-50}
UNHEARD_S=${NOTICE_UNHEARD_S:-20}
UNHEARD_RATE=${NOTICE_UNHEARD_RATE:-100}
OUTAGE_S=${NOTICE_OUTAGE_S:-20}
CASES=${NOTICE_CASES:-close keep slow steady restart descriptors stop term unheard-stop outage-term}
started=$SECONDS
if [ "$BUFFER_MAX" != kernel ]; then
  sysctl -qw net.ipv4.tcp_wmem="4096 16384 $BUFFER_MAX" \
    net.ipv4.tcp_rmem="4096 $((BUFFER_MAX < 131072 ? BUFFER_MAX : 131072)) $BUFFER_MAX" ||
    tl_fail "cannot set the namespace's socket buffer bounds"
fi

# notice_session RATE CONTROLLER_OPTIONS...: the controller daemon (record
# $TL_TMP/ctrl.rec), the host's service (log $TL_TMP/service.rec), the two
# connectors and circuits at RATE a second until $TL_TMP/stop exists. Sets
# CTRL_PORT, CTRL_PID and CHURN_PID. The option --none alone: no controller
# listens on its port.
notice_session() {
  local rate=$1
  shift
  mkdir -p "$TL_TMP/host"
  tl_free_port
  CTRL_PORT=$TL_PORT
  : >>"$TL_TMP/ctrl.rec"
  if [ "${1:-}" = --none ]; then
    CTRL_PID=""
  else
    tl_spawn ipc-controller python3 "$PY" controller "$CTRL_PORT" "$TL_TMP/ctrl.rec" "$@"
    CTRL_PID=$TL_PID
    tl_wait_port "$CTRL_PORT" "$CTRL_PID" || tl_fail "the controller did not start"
  fi
  printf '%s' "$CTRL_PORT" >"$TL_TMP/host/OrvantaRCController_ctrl.port"
  tl_free_port
  local service=$TL_PORT
  tl_spawn service python3 "$PY" service "$service" "$TL_TMP/service.rec"
  tl_wait_port "$service" "$TL_PID" || tl_fail "the service did not start"
  tl_start_connectors "$service" || tl_fail "session: $CONN_WHY"
  tl_spawn churn python3 "$PY" churn "$CONN_REMOTE_PORT" "$rate" "$TL_TMP/stop"
  CHURN_PID=$TL_PID
}

# record_time EVENT SECONDS: EVENT_MS := the time of the controller's first
# EVENT line, waiting at most SECONDS for it.
record_time() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    EVENT_MS=$(awk -v e="$1" '$1 == e { print $2; exit }' "$TL_TMP/ctrl.rec" 2>/dev/null)
    [ -n "$EVENT_MS" ] && return 0
    sleep 0.1
  done
  tl_fail "the controller wrote no $1 line in $2 s"
}

# notices: NOTICES := the notices the controller has recorded.
notices() { NOTICES=$(grep -c '^n ' "$TL_TMP/ctrl.rec" 2>/dev/null); }

# settle SECONDS: waits until no notice has come for 3 s, at most SECONDS.
settle() {
  local i last=-1 same=0
  for ((i = 0; i < $1 * 2 && same < 6; i++)); do
    notices
    if [ "$NOTICES" = "$last" ]; then same=$((same + 1)); else same=0; fi
    last=$NOTICES
    sleep 0.5
  done
}

# host_drops: DROPS := the notices the host's log says it dropped;
# FAILED_SENDS := its entries for a notice whose send failed.
host_drops() {
  local log=$TL_TMP/host/Tolvasen.log
  DROPS=$(grep -ho 'Stream IPC notices\? to OrvantaRCController dropped[:0-9 ]*' "$log" 2>/dev/null |
    awk '{ n = $NF + 0; total += ($3 == "notices" && n > 0) ? n : 1 } END { print total + 0 }')
  FAILED_SENDS=$(grep -c 'Could not send .* activity packet to OrvantaRCController' "$log" 2>/dev/null)
}

# stall_case NAME RATE STALL AT_END PER_NOTICE_MS FROM_S: a stalled
# controller that resumes, FROM_S s after which the notices are counted, with
# RATE circuits a second. Sets POSTED, RECEIVED, DISORDER and CONNECTIONS.
stall_case() {
  local name=$1 rate=$2 stall=$3 at_end=$4 per=$5 from=$6
  notice_session "$rate" --warm 2 --stall "$stall" --at-end "$at_end" --per-notice-ms "$per"
  record_time resume $((stall + 60))
  local resume=$EVENT_MS
  sleep "$AFTER_S"
  : >"$TL_TMP/stop"
  tl_wait_exit "$CHURN_PID" 30 || tl_fail "$name: the circuits did not end"
  # A slow controller may still be draining the stall's backlog.
  settle $((per > 0 ? 240 : 60))
  local tally
  tally=$(python3 "$PY" tally "$TL_TMP/ctrl.rec" "$TL_TMP/service.rec" $((resume + from * 1000)))
  POSTED=$(tl_word "$tally" posted) RECEIVED=$(tl_word "$tally" received)
  DISORDER=$(tl_word "$tally" disorder) CONNECTIONS=$(tl_word "$tally" connections)
  host_drops
  echo "$name: stalled $stall s, then $AFTER_S s of circuits; from $from s after the resume" \
    "$RECEIVED of $POSTED notices posted arrived; in all $(tl_word "$tally" total) notices on" \
    "$(tl_word "$tally" connections) connections, $DISORDER after one of a newer connection;" \
    "the host logged $DROPS dropped and $FAILED_SENDS failed sends;" \
    "circuits: $(cat "$TL_TMP/churn.log")"
  [ "$POSTED" -gt 0 ] || tl_fail "$name: no notice was posted after the resume"
  [ "$CONNECTIONS" -ge 2 ]
  tl_check "$name: the stall outlasted the IPC time-out (the host reconnected)" $?
}

# resumed_case NAME AT_END FROM_S PERCENT: the controller stalls for STALL_S,
# then reads at full speed (closing each connection at its end, or keeping
# it): no notice after one of a newer connection, and at least PERCENT of
# the notices posted from FROM_S s after the resume arrive.
resumed_case() {
  local name=$1 at_end=$2 from=$3 percent=$4
  stall_case "$name" "$RATE" "$STALL_S" "$at_end" 0 "$from"
  [ "$DISORDER" = 0 ]
  tl_check "$name: no notice after one of a newer connection ($DISORDER)" $?
  [ $((RECEIVED * 100)) -ge $((POSTED * percent)) ]
  tl_check "$name: at least $percent% of the notices posted from $from s after the resume arrived" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "$name: notices lost or out of order"
}

case_slow() {
  stall_case slow "$SLOW_RATE" "$SLOW_STALL_S" close 1 0
  local lost=$((POSTED - RECEIVED))
  echo "slow: $lost notices posted after the resume were lost"
  [ $((lost * 100)) -le $((POSTED * SLOW_LOST_PCT)) ]
  tl_check "slow: at most $SLOW_LOST_PCT% of the notices posted after the resume lost" $?
  [ "$DISORDER" = 0 ]
  tl_check "slow: no notice after one of a newer connection ($DISORDER)" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "slow: a controller that drains slowly lost notices"
}

# A controller that reads steadily from the start, more slowly than notices
# come: with 64 KiB buffers (the default here) the host's send waits about
# 17 s for a third of its buffer to free at 400 ms a notice, past the IPC
# time-out, while the controller reads on.
case_steady() {
  notice_session "$RATE" --per-notice-ms "$STEADY_MS"
  record_time n 30
  local start=$EVENT_MS
  sleep "$STEADY_S" # the length of the run
  local log=$TL_TMP/host/Tolvasen.log given taken late now
  given=$(grep -c 'given up with' "$log")
  taken=$(grep -c 'having taken nothing' "$log")
  now=$(date +%s%3N)
  notices
  late=$(awk -v f=$((now - 5000)) '$1 == "n" && $2 >= f' "$TL_TMP/ctrl.rec" | wc -l)
  host_drops
  echo "steady: a notice every $STEADY_MS ms for $((now - start)) ms: $NOTICES notices read," \
    "$late in the last 5 s; the host logged $given give-ups, $taken 'taken nothing' entries," \
    "$DROPS dropped (its line full) and $FAILED_SENDS failed sends; circuits so far:" \
    "$(grep -c . "$TL_TMP/service.rec") events"
  [ "$given" = 0 ] && [ "$taken" = 0 ] && [ "$FAILED_SENDS" = 0 ]
  tl_check "steady: a controller that reads was never given up nor called deaf" $?
  [ "$late" -gt 0 ]
  tl_check "steady: it still read notices at the end" $?
  : >"$TL_TMP/stop"
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "steady: a controller that reads was given up"
}

case_restart() {
  notice_session "$RESTART_RATE"
  record_time n 20
  local round first worst=0
  for ((round = 1; round <= RESTARTS; round++)); do
    sleep "$RESTART_GAP_S" # the controller's time up, by hand
    kill -KILL "$CTRL_PID"
    tl_wait_exit "$CTRL_PID" 5 || tl_fail "restart: the controller did not die"
    tl_spawn ipc-controller-again python3 "$PY" controller "$CTRL_PORT" "$TL_TMP/ctrl.rec"
    CTRL_PID=$TL_PID
    tl_wait_port "$CTRL_PORT" "$CTRL_PID" || tl_fail "restart: the controller did not start again"
    local i
    first=-1
    for ((i = 0; i < 100; i++)); do
      first=$(tl_word "$(python3 "$PY" tally "$TL_TMP/ctrl.rec" "$TL_TMP/service.rec" 0)" first_ms)
      [ "$first" -ge 0 ] && break
      sleep 0.1
    done
    echo "restart $round: the first notice came $first ms after the controller listened again"
    [ "$first" -ge 0 ] && [ "$first" -le 1000 ]
    tl_check "restart $round: the first notice within 1 s" $?
    [ "$first" -gt "$worst" ] && worst=$first
  done
  echo "restart: the slowest first notice of $RESTARTS restarts came after $worst ms"
  : >"$TL_TMP/stop"
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "restart: the restarted controller waited for its notices"
}

case_descriptors() {
  local limit=256 new=20
  mkdir -p "$TL_TMP/host"
  tl_free_port
  CTRL_PORT=$TL_PORT
  tl_spawn ipc-controller python3 "$PY" controller "$CTRL_PORT" "$TL_TMP/ctrl.rec"
  tl_wait_port "$CTRL_PORT" "$TL_PID" || tl_fail "descriptors: the controller did not start"
  printf '%s' "$CTRL_PORT" >"$TL_TMP/host/OrvantaRCController_ctrl.port"
  tl_free_port
  local port=$TL_PORT
  tl_start_connectors "$port" || tl_fail "descriptors: $CONN_WHY"
  prlimit --pid "$CONN_HOST_PID" --nofile=$limit:$limit || tl_fail "prlimit"
  local base closing
  base=$(tl_fd_count "$CONN_HOST_PID")
  closing=$((limit - base - 2))
  tl_spawn_both_ends tail tail --port "$port" --conns "$closing" --closer client \
    --tail-kib 64 --buffer 4096 --never-read --then-conns "$new" --then-kib 16 --then-ms 3000 \
    --settle-ms 3000 --closed-file "$TL_TMP/closed" --max-seconds 30
  tl_tell_both_ends
  tl_wait_file "$TL_TMP/closed" 30 || tl_fail "descriptors: the closing circuits did not close"
  # The new circuits open 3 s after the last close; what came before is the
  # closing circuits'.
  local from=$(($(date +%s%3N) + 1500)) i late opens
  for ((i = 0; i < 150; i++)); do
    late=$(awk -v f="$from" '$1 == "n" && $2 >= f' "$TL_TMP/ctrl.rec" | wc -l)
    [ "$late" -ge $((2 * new)) ] && break
    sleep 0.1
  done
  settle 5
  late=$(awk -v f="$from" '$1 == "n" && $2 >= f' "$TL_TMP/ctrl.rec" | wc -l)
  opens=$(awk -v f="$from" '$1 == "n" && $2 >= f { print $4 }' "$TL_TMP/ctrl.rec" | sort | uniq -c |
    sort -k2n | awk 'NR == 1 { print $1 }')
  host_drops
  echo "descriptors: $closing circuits lingering at a host of $base + $closing descriptors" \
    "(limit $limit); then $new new circuits: $late notices arrived, ${opens:-0} of them opens;" \
    "the host logged $DROPS dropped, $FAILED_SENDS failed sends and" \
    "$(grep -c 'errno=24' "$TL_TMP/host/Tolvasen.log") entries with errno=24"
  [ "$late" = $((2 * new)) ] && [ "${opens:-0}" = "$new" ]
  tl_check "descriptors: all $((2 * new)) notices of the new circuits arrived" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "descriptors: notices lost for want of a descriptor"
}

# end_host NAME HOW: ends the host by -stopService (HOW stop) or SIGTERM, waits
# for it and for the churning circuits; took := ms from the stop to its end.
end_host() {
  local name=$1 how=$2 start
  start=$(date +%s%N)
  if [ "$how" = stop ]; then
    mkdir -p "$TL_TMP/clientlog"
    HOME=$TL_TMP timeout 60 "$BIN" -configFile "$TL_TMP/host/Kestil.conf" -dataDir "$TL_TMP/host" \
      -logDir "$TL_TMP/clientlog" -stopService >>"$TL_TMP/client.out" 2>&1 ||
      tl_fail "$name: -stopService failed"
  else
    kill -TERM "$CONN_HOST_PID"
  fi
  tl_wait_exit "$CONN_HOST_PID" 30 || tl_fail "$name: the host did not end"
  took=$((($(date +%s%N) - start) / 1000000))
  CONN_HOST_PID=""
  : >"$TL_TMP/stop"
  tl_wait_exit "$CHURN_PID" 30 || tl_fail "$name: the circuits did not end"
}

# stopped_case NAME HOW BOUND_MS: with the controller stalled past the IPC
# time-out while notices wait, the host is stopped (stop: -stopService from
# another run; term: SIGTERM) and must end within BOUND_MS. A sanitizer
# build, beside the other cases, runs each step several times slower than
# the connector a user runs: it gets twice the bound, so that it still shows
# a stop held up by the controller (the IPC time-out is 15 s).
stopped_case() {
  local name=$1 how=$2 bound=$3 took
  if tl_address_sanitized "$BIN"; then
    bound=$((bound * 2))
  fi
  notice_session "$STOP_RATE" --warm 1 --stall $((STOP_AT_S + 3)) --per-notice-ms 1
  record_time stall 30
  sleep "$STOP_AT_S" # the stall before the stop
  end_host "$name" "$how"
  # The controller resumes and reads what the host's connections carried.
  record_time resume 30
  settle 120
  local tally posted total
  tally=$(python3 "$PY" tally "$TL_TMP/ctrl.rec" "$TL_TMP/service.rec" 0)
  posted=$(tl_word "$tally" posted) total=$(tl_word "$tally" total)
  host_drops
  echo "$name: the host ended in $took ms, its controller stalled for $STOP_AT_S s; $posted" \
    "notices posted, $total received, $DROPS counted as dropped in the host's entries" \
    "($((posted - total - DROPS)) unaccounted), $FAILED_SENDS failed sends"
  [ $((posted - total - DROPS)) -ge -1 ] && [ $((posted - total - DROPS)) -le 1 ]
  tl_check "$name: every notice posted was received or counted as dropped (to within 1)" $?
  [ "$took" -lt "$bound" ]
  tl_check "$name: the host ended within $bound ms" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "$name: a stalled controller held up the host's end"
}

# unheard_case NAME HOW OUTAGE_S: circuits come for UNHEARD_S while the
# controller never listens (OUTAGE_S "never"), or listens for 3 s and then
# is gone for OUTAGE_S; then the host is stopped (stop: -stopService; term:
# SIGTERM). Every notice posted is received or counted in the host's entries
# (to within 2), whatever the log's limits on repeated entries, and the
# stop's own entry is there.
unheard_case() {
  local name=$1 how=$2 outage=$3 took
  if [ "$outage" = never ]; then
    notice_session "$UNHEARD_RATE" --none
    sleep "$UNHEARD_S"
  else
    notice_session "$UNHEARD_RATE"
    sleep 3
    kill -KILL "$CTRL_PID"
    tl_wait_exit "$CTRL_PID" 5 || tl_fail "$name: the controller did not die"
    sleep "$outage"
  fi
  end_host "$name" "$how"
  settle 30
  local tally posted total entries stops log=$TL_TMP/host/Tolvasen.log
  tally=$(python3 "$PY" tally "$TL_TMP/ctrl.rec" "$TL_TMP/service.rec" 0)
  posted=$(tl_word "$tally" posted) total=$(tl_word "$tally" total)
  host_drops
  entries=$(grep -c 'Stream IPC notices to OrvantaRCController dropped' "$log")
  stops=$(grep -c 'Stream IPC notices to OrvantaRCController dropped: [0-9]*, not delivered before the stop' "$log")
  echo "$name: controller outage $outage, the host ended in $took ms; $posted notices posted," \
    "$total received, $DROPS counted as dropped in $entries entries" \
    "($((posted - total - DROPS)) unaccounted), $stops stop entries, $FAILED_SENDS failed sends;" \
    "$(grep -c 'more entries of this code' "$log") entries say others were left out"
  [ "$posted" -gt 0 ] && [ $((posted - total - DROPS)) -ge -2 ] && [ $((posted - total - DROPS)) -le 2 ]
  tl_check "$name: every notice posted was received or counted as dropped (to within 2)" $?
  [ "$stops" = 1 ]
  tl_check "$name: the stop's entry is there" $?
  [ "$FAILED_SENDS" -le 2 ]
  tl_check "$name: the sender's own failure entry is not written per notice" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "$name: dropped notices not counted"
}

for c in $CASES; do
  case $c in
  unheard-stop) tl_beside unheard-stop unheard_case unheard-stop stop never ;;
  unheard-term) tl_beside unheard-term unheard_case unheard-term term never ;;
  outage-stop) tl_beside outage-stop unheard_case outage-stop stop "$OUTAGE_S" ;;
  outage-term) tl_beside outage-term unheard_case outage-term term "$OUTAGE_S" ;;
  stop) tl_beside stop stopped_case stop stop 2000 ;;
  term) tl_beside term stopped_case term term 1000 ;;
  close) tl_beside close resumed_case close close 0 99 ;;
  keep) tl_beside keep resumed_case keep keep 5 95 ;;
  *) tl_beside "$c" "case_$c" ;;
  esac
done
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "notices across a stalled controller: all checks passed"
