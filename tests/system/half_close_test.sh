# half_close_test.sh BUILD_DIR SOURCE_DIR: no byte is dropped without both of
# its applications being told, and a stop does not turn a clean end whose
# answer is on its way into a reset. Each case below runs a host and a remote
# connector of its own, all cases at the same time; applications keep the
# kernel's default socket buffers.
#
# A half-close after a pause, on HC_PAUSE_CONNS (8) circuits: the closer
# reads nothing for 2 s, so its connector pauses the circuit and what the
# sender writes waits in the connectors and the sender's connector's socket;
# the sender writes for 1.5 s, then stops (it does not close, and reads on);
# the closer then shuts its sending side and reads to the end. The protocol
# has no half-close, so what still waits is dropped: each closer must get
# every byte or a reset (none a short stream that ends cleanly), and each
# sender whose bytes were dropped must see a reset.
#   pause-up     the client in front of the remote sends, the server behind
#                the host closes
#   pause-down   the server sends, the client closes
# Both ends shutting at once:
#   both-shut    on HC_SHUT_CONNS (32) circuits both applications send
#                HC_SHUT_KIB (1024) KiB, both shut their sending side at once
#                and read on: each reader whole or told, and each sender whose
#                bytes were dropped told
# A stop right after clean ends, over a link of HC_DELAY_MS (50) each way (a
# relay that delays every byte between the connectors):
#   stop-service, stop-term  HC_CLOSERS (100) servers behind the host send 64
#                KiB, shut their sending side and read on; once every client
#                in front of the remote has its bytes and the orderly end,
#                the host is stopped (-stopService; SIGTERM): no server may
#                see a reset, since every stream was whole, and the host
#                exits within HC_STOP_S (2) s
#   stop-far     as stop-term over a link of HC_FAR_DELAY_MS (350) each way,
#                longer than the accept loop's sleep at a stop: only the
#                stop's wait for the answers keeps the clean ends clean
#
# HC_SLOW=1 runs the pause cases instead over a link of 20 Mbit/s and
# HC_DELAY_MS each way, one after the other (by hand: about 30 s).
# HC_CASES="pause-up ..." runs only the cases it names.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"
tl_need python3

pause_conns=${HC_PAUSE_CONNS:-8}
shut_conns=${HC_SHUT_CONNS:-32}
shut_kib=${HC_SHUT_KIB:-1024}
closers=${HC_CLOSERS:-100}
delay_ms=${HC_DELAY_MS:-50}
far_delay_ms=${HC_FAR_DELAY_MS:-350}
stop_s=${HC_STOP_S:-2}
slow=${HC_SLOW:-0}
bin=${TL_CONNECTOR:-$TL_BUILD/connector/connector}
started=$SECONDS

# delayed_link [MBIT]: the remote reaches the host through a relay that
# delays every byte by delay_ms each way; with MBIT, the link is shaped to
# that rate too. Sets the tunnel's ports for tl_start_connectors.
delayed_link() {
  tl_free_port
  CONN_TRANSPORT_PORT_FIXED=$TL_PORT
  tl_free_port
  CONN_REMOTE_TRANSPORT_PORT=$TL_PORT
  tl_spawn relay python3 "$TL_SRC/tests/system/delay_relay.py" "$CONN_REMOTE_TRANSPORT_PORT" \
    "$CONN_TRANSPORT_PORT_FIXED" "$delay_ms"
  tl_wait_port "$CONN_REMOTE_TRANSPORT_PORT" "$TL_PID" || tl_fail "the relay did not start"
  if [ -n "${1:-}" ]; then
    tl_need tc
    tc qdisc del dev lo root 2>/dev/null # an earlier case's link
    tl_shape_link "$1" "$CONN_TRANSPORT_PORT_FIXED"
  fi
}

# pause_case up|down [MBIT]: a half-close after a pause (see above).
pause_case() {
  local args=()
  [ "$1" = down ] && args=(--closer client)
  [ -n "${2:-}" ] && delayed_link "$2"
  tl_run_both_ends pausehalf pausehalf 60 --conns "$pause_conns" --send-ms 1500 \
    --read-after-ms 2000 "${args[@]}"
  tl_check_told "$TL_REPORT" "$pause_conns"
  tl_alive "$CONN_HOST_PID" && tl_alive "$CONN_REMOTE_PID"
  tl_check "both connectors still run" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a drop was not told"
  tl_stop_connectors
  echo "PASS"
}

# stop_case service|term [DELAY_MS]: the host stopped right after clean ends
# (see above), over a link of DELAY_MS (delay_ms) each way.
stop_case() {
  local report ended=$TL_TMP/readers.ended i
  delay_ms=${2:-$delay_ms}
  delayed_link
  tl_spawn_both_ends tail tail --conns "$closers" --tail-kib 64 --ended-file "$ended" \
    --max-seconds 60
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  local host_pid=$CONN_HOST_PID
  tl_tell_both_ends
  # The stop follows the readers' last end at once: the answers to the
  # host's closes are still on their way then.
  for ((i = 0; i < 60 * 500; i++)); do
    [ -e "$ended" ] && break
    tl_alive "$tool_pid" || break
    sleep 0.002
  done
  [ -e "$ended" ] || tl_fail "the readers did not all end"
  local stopped
  stopped=$(date +%s%N)
  if [ "$1" = service ]; then
    mkdir -p "$TL_TMP/stoplog"
    HOME=$TL_TMP timeout 60 "$bin" -configFile "$TL_TMP/host/Kestil.conf" -dataDir "$TL_TMP/host" \
      -logDir "$TL_TMP/stoplog" -stopService >"$TL_TMP/stop.log" 2>&1 || tl_fail "-stopService failed"
  else
    kill -TERM "$host_pid"
  fi
  tl_wait_exit "$host_pid" "$stop_s"
  tl_check "the host exited within $stop_s s of the stop ($((($(date +%s%N) - stopped) / 1000000)) ms)" $?
  tl_wait_exit "$tool_pid" 75 || tl_fail "the traffic tool did not finish"
  report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/tail.log"
  local ends resets eofs
  ends=$(tl_word "$report" ends) resets=$(tl_word "$report" closer_resets)
  eofs=$(tl_word "$report" closer_eofs)
  [ "$ends" = "$closers" ]
  tl_check "every reader got every byte and the orderly end ($ends of $closers)" $?
  [ "$resets" = 0 ] && [ "$eofs" = "$closers" ]
  tl_check "no closer saw a reset ($resets did; $eofs the orderly end)" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "the stop reset a clean end"
  tl_stop_connectors
  echo "PASS"
}

if [ "$slow" = 1 ]; then
  # One at a time: each shapes the namespace's loopback for its own link.
  for how in ${HC_CASES:-pause-up pause-down}; do
    tl_beside "$how-slow" pause_case "${how#pause-}" 20
    tl_wait_beside
    [ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
  done
  echo "took $((SECONDS - started)) s"
  echo "half close (20 Mbit/s, $delay_ms ms): all checks passed"
  exit 0
fi
for how in ${HC_CASES:-pause-up pause-down both-shut stop-service stop-term stop-far}; do
  case $how in
  pause-*) tl_beside "$how" pause_case "${how#pause-}" ;;
  both-shut) tl_beside "$how" tl_both_shut_case "$shut_conns" "$shut_kib" ;;
  stop-far) tl_beside "$how" stop_case term "$far_delay_ms" ;;
  stop-*) tl_beside "$how" stop_case "${how#stop-}" ;;
  esac
done
echo "pause: $pause_conns circuits each way; both-shut: $shut_conns circuits, $shut_kib KiB each" \
  "way; stops: $closers closers over a $delay_ms ms link, and a $far_delay_ms ms one"
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "half close: all checks passed"
