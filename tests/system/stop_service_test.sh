# stop_service_test.sh BUILD_DIR SOURCE_DIR: what a -stopService run reports,
# against the real host connector:
#  - twenty identified local clients hold the host's control port, idle,
#    each with one byte of a packet head sent, or busy: the stop run either
#    stops the host (status 0, the host gone) or ends with a non-zero status
#    and one line on standard error while the host runs on; never status 0
#    with the host still running;
#  - a plain stop: status 0, and the host has gone before the run ends;
#  - no host running: status 0 at once;
#  - a stop 200 or 400 ms after another stop, or 300 ms after a SIGTERM,
#    meets a host already going: status 0 once the host has gone
#    (STOP_GOING_RUNS runs of each; 25 by hand);
#  - a data directory that does not exist: -stopService and -stopHostMode
#    end with status 0 at once, with nothing on standard error;
#  - a stop run by another user (nobody) than the host's: status 0 once
#    the host has gone.
# The stop run's status and time and the host's exit time are printed.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
BIN=$TL_BUILD/connector/connector
tl_need "$BIN" python3

# A stop run that finds no host ends within this.
IDLE_STOP_MS=2000
# A plain stop ends the host within this, counted from the stop run's start.
STOP_MS=2000
# A stop run ends within this whatever the host does: its wait for the host
# to go (15 s) and the slack of a loaded machine.
STOP_RUN_MAX_MS=30000

# start_host NAME: a host connector of its own in $TL_TMP/NAME; HOST := its
# pid, DIR := its directory, IPC_PORT := its control port.
start_host() {
  DIR=$TL_TMP/$1
  mkdir -p "$DIR/data" "$DIR/log"
  : >"$DIR/c.conf"
  tl_free_port
  tl_spawn "$1" env HOME="$DIR" "$BIN" -hostMode -noDaemonMode -configFile "$DIR/c.conf" \
    -dataDir "$DIR/data" -logDir "$DIR/log" -transportPort "$TL_PORT"
  HOST=$TL_PID
  tl_wait_file "$DIR/data/OrvantaRCConnector_ctrl.port" || tl_fail "$1: no IPC port"
  IPC_PORT=$(cat "$DIR/data/OrvantaRCConnector_ctrl.port")
}

# The stop runs as STOP_AS (a command prefix: env when none) with the action
# STOP_ACTION.
STOP_AS=(env)
STOP_ACTION=-stopService

# stop_run NAME DIR [HOST]: -stopService against the host of DIR. RUN_STATUS,
# RUN_MS and RUN_ERR (its standard error) := what it did; with the host's pid,
# HOST_MS := when the host ended, in ms from the run's start, watched while
# the run goes on ("" when it still runs once the run has ended).
stop_run() {
  local name=$1 dir=$2 host=${3:-} start run
  mkdir -p "$TL_TMP/$name-runlog"
  start=$(date +%s%N)
  HOME=$TL_TMP timeout 60 "${STOP_AS[@]}" "$BIN" -configFile "$dir/c.conf" -dataDir "$dir/data" \
    -logDir "$TL_TMP/$name-runlog" "$STOP_ACTION" >"$TL_TMP/$name-run.out" \
    2>"$TL_TMP/$name-run.err" &
  run=$!
  HOST_MS=""
  if [ -n "$host" ]; then
    while tl_alive "$run"; do
      if ! tl_alive "$host"; then
        HOST_MS=$((($(date +%s%N) - start) / 1000000))
        break
      fi
      sleep 0.005
    done
  fi
  wait "$run"
  RUN_STATUS=$?
  RUN_MS=$((($(date +%s%N) - start) / 1000000))
  RUN_ERR=$(cat "$TL_TMP/$name-run.err")
  if [ -n "$host" ] && [ -z "$HOST_MS" ] && ! tl_alive "$host"; then
    HOST_MS=$RUN_MS
  fi
}

# clients PORT COUNT HOW: COUNT clients that identify themselves to the host
# on PORT under names of the product's daemons and then hold their
# connections: idle, each with one byte of a packet head sent (half-way), or
# each sending an empty message every 0.5 s (busy). CLIENTS := their process.
clients() {
  tl_spawn "clients-$3" python3 -c "$TL_IPC_PY"'
port, count, how = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for i in range(count):
    s = connect(port)
    ident(s, "OrvantaRCConnector_127.0.0.1_%d" % (50000 + i))
    if how == "half-way":
        s.sendall(b"\0")
    held.append(s)
print("ready", flush=True)
while True:
    time.sleep(0.5)
    if how == "busy":
        for s in held:
            try:
                s.sendall(struct.pack(">Iiii", 1, 0, -1, -1))
            except OSError:
                pass
' "$1" "$2" "$3"
  CLIENTS=$TL_PID
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q ready "$TL_TMP/clients-$3.log" && return 0
    sleep 0.05
  done
  tl_fail "the clients did not connect"
}

# ---- twenty identified clients hold the control port ---------------------------
# A client quiet for 2 s gives way to a newcomer in a full table, so idle and
# half-way clients may make room for the stop on a slow machine; busy ones
# never do. Either way a status 0 must mean that the host has gone.
held_case() {
  local how=$1 name="$1 clients" i
  echo "== $name"
  start_host "$how"
  clients "$IPC_PORT" 20 "$how"
  # The host has taken the clients that found a slot and refused the rest.
  for ((i = 0; i < 200; i++)); do
    grep -q "refused: name in use or no free slot" "$DIR/log/Tolvasen.log" && break
    sleep 0.05
  done
  grep -q "refused: name in use or no free slot" "$DIR/log/Tolvasen.log" ||
    tl_fail "$name: the host has room for all twenty clients"
  stop_run "$how" "$DIR" "$HOST"
  echo "$name: the stop run ended with status $RUN_STATUS after $RUN_MS ms"
  [ "$RUN_MS" -lt "$STOP_RUN_MAX_MS" ] || tl_fail "$name: the stop run took $RUN_MS ms"
  if [ "$RUN_STATUS" = 0 ]; then
    [ -n "$HOST_MS" ] || tl_fail "$name: the stop run ended with status 0 but the host runs on"
    tl_wait_exit "$HOST" 15 || tl_fail "$name: the host did not end"
    [ "$TL_STATUS" = 0 ] || tl_fail "$name: the host ended with status $TL_STATUS"
    echo "$name: the host stopped after $HOST_MS ms"
  else
    [ -z "$HOST_MS" ] || tl_fail "$name: the stop run failed ($RUN_STATUS) but the host has gone"
    [ "$(grep -c . "$TL_TMP/$how-run.err")" = 1 ] ||
      tl_fail "$name: standard error of the stop run is not one line: [$RUN_ERR]"
    grep -q OrvantaRCConnector <<<"$RUN_ERR" ||
      tl_fail "$name: standard error does not name the daemon: [$RUN_ERR]"
    echo "$name: the host runs on; standard error: $RUN_ERR"
    tl_stop "$HOST"
  fi
  tl_stop "$CLIENTS"
}

held_case idle
held_case half-way
held_case busy

# ---- a plain stop ----------------------------------------------------------------
echo "== plain stop"
start_host plain
stop_run plain "$DIR" "$HOST"
echo "plain: the stop run ended with status $RUN_STATUS after $RUN_MS ms;" \
  "the host ended after ${HOST_MS:-?} ms"
[ "$RUN_STATUS" = 0 ] || tl_fail "plain: the stop run ended with status $RUN_STATUS: $RUN_ERR"
[ -z "$RUN_ERR" ] || tl_fail "plain: the stop run wrote to standard error: $RUN_ERR"
[ -n "$HOST_MS" ] || tl_fail "plain: the stop run ended before the host"
tl_wait_exit "$HOST" 15 || tl_fail "plain: the host did not end"
[ "$TL_STATUS" = 0 ] || tl_fail "plain: the host ended with status $TL_STATUS"
[ "$HOST_MS" -lt "$STOP_MS" ] || tl_fail "plain: the host took $HOST_MS ms to end"

# ---- no host running ---------------------------------------------------------------
echo "== no host"
mkdir -p "$TL_TMP/none/data"
: >"$TL_TMP/none/c.conf"
stop_run none "$TL_TMP/none"
echo "no host: the stop run ended with status $RUN_STATUS after $RUN_MS ms"
[ "$RUN_STATUS" = 0 ] || tl_fail "no host: the stop run ended with status $RUN_STATUS: $RUN_ERR"
[ "$RUN_MS" -lt "$IDLE_STOP_MS" ] || tl_fail "no host: the stop run took $RUN_MS ms"
# And with the control files of a host that has gone (the port file stays
# behind a killed host).
stop_run gone "$TL_TMP/plain"
echo "gone host: the stop run ended with status $RUN_STATUS after $RUN_MS ms"
[ "$RUN_STATUS" = 0 ] || tl_fail "gone host: the stop run ended with status $RUN_STATUS: $RUN_ERR"
[ "$RUN_MS" -lt "$IDLE_STOP_MS" ] || tl_fail "gone host: the stop run took $RUN_MS ms"
# ---- stops that meet a host already going ------------------------------------
# A second stop, or a stop just after a SIGTERM, meets a host whose listener
# has shut and which refuses the stop's connection: the run waits for the
# host to go, as any stop does, and ends with status 0 once it has gone.
GOING_RUNS=${STOP_GOING_RUNS:-4}
going_case() {
  local how=$1 delay=$2 i first name
  echo "== going: $how, then a stop after $delay ms, $GOING_RUNS times"
  for ((i = 0; i < GOING_RUNS; i++)); do
    name=going-$how-$delay-$i
    start_host "$name"
    first=""
    if [ "$how" = stop ]; then
      mkdir -p "$TL_TMP/$name-firstlog"
      HOME=$TL_TMP timeout 60 "$BIN" -configFile "$DIR/c.conf" -dataDir "$DIR/data" \
        -logDir "$TL_TMP/$name-firstlog" -stopService >/dev/null 2>&1 &
      first=$!
    else
      kill -TERM "$HOST"
    fi
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))" # the case: a stop so long after
    stop_run "$name" "$DIR" "$HOST"
    echo "$name: status $RUN_STATUS after $RUN_MS ms; the host ended after ${HOST_MS:-?} ms"
    [ "$RUN_STATUS" = 0 ] || tl_fail "$name: the stop run ended with status $RUN_STATUS: $RUN_ERR"
    [ -z "$RUN_ERR" ] || tl_fail "$name: the stop run wrote to standard error: $RUN_ERR"
    [ -n "$HOST_MS" ] || tl_fail "$name: the stop run ended with status 0 before the host"
    if [ -n "$first" ]; then
      wait "$first"
      local firstStatus=$?
      [ "$firstStatus" = 0 ] || tl_fail "$name: the first stop ended with status $firstStatus"
    fi
    tl_wait_exit "$HOST" 15 || tl_fail "$name: the host did not end"
  done
}
going_case stop 200
going_case stop 400
going_case term 300

# ---- a data directory that does not exist ---------------------------------------
# Nothing runs there: status 0 at once, nothing said on standard error, and
# nothing sent to whatever listens on the default ports.
echo "== no data directory"
mkdir -p "$TL_TMP/nodir"
: >"$TL_TMP/nodir/c.conf"
for STOP_ACTION in -stopService -stopHostMode; do
  stop_run "nodir$STOP_ACTION" "$TL_TMP/nodir"
  echo "no data directory, $STOP_ACTION: status $RUN_STATUS after $RUN_MS ms"
  [ "$RUN_STATUS" = 0 ] || tl_fail "no data directory: $STOP_ACTION ended with $RUN_STATUS: $RUN_ERR"
  [ -z "$RUN_ERR" ] || tl_fail "no data directory: $STOP_ACTION wrote to standard error: $RUN_ERR"
  [ "$RUN_MS" -lt "$IDLE_STOP_MS" ] || tl_fail "no data directory: $STOP_ACTION took $RUN_MS ms"
done
STOP_ACTION=-stopService

# ---- a stop run by another user -------------------------------------------------
# The host's lock file is 0644 and belongs to the host's user: testing it
# needs no write access, so the run ends with status 0 once the host has gone.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  echo "== another user"
  start_host other
  chmod 755 "$TL_TMP" "$DIR" "$DIR/data"
  chmod 644 "$DIR/c.conf"
  mkdir -p "$TL_TMP/other-runlog"
  chmod 777 "$TL_TMP/other-runlog"
  STOP_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  stop_run other "$DIR" "$HOST"
  STOP_AS=(env)
  echo "another user: status $RUN_STATUS after $RUN_MS ms; the host ended after ${HOST_MS:-?} ms"
  [ "$RUN_STATUS" = 0 ] || tl_fail "another user: the stop run ended with $RUN_STATUS: $RUN_ERR"
  [ -n "$HOST_MS" ] || tl_fail "another user: the stop run ended before the host"
  [ "$RUN_MS" -lt "$STOP_MS" ] || tl_fail "another user: the stop run took $RUN_MS ms"
  tl_wait_exit "$HOST" 15 || tl_fail "another user: the host did not end"
else
  echo "== another user: skipped (not root, or no user nobody)"
fi
echo "all stop run checks passed"
