# cut_end_test.sh BUILD_DIR SOURCE_DIR: an application never takes a cut
# stream for a complete one. A stream ends cleanly only when the far
# application ended it and the tunnel carried that end; every other end
# reaches the application as a reset (ECONNRESET), after every byte that
# arrived, byte-exact. Each case below runs a host and a remote connector of
# its own, all cases at the same time; applications keep the kernel's default
# socket buffers.
#
# Downloads: on CE_CONNS (4) circuits the server behind the host sends CE_MIB
# (16) MiB of the pattern and closes; the client in front of the remote reads
# CE_READ_RATE (1000000) bytes a second. CE_CUT_AFTER_S (2) s after the
# downloads start, the tunnel ends while every stream still runs:
#   host-killed     the host connector gets SIGKILL
#   host-stopped    the host connector gets SIGTERM
#   host-service    -stopService from another run stops the host
#   session-closed  the manager's process that holds the session ends, so
#                   the remote connector closes the session's circuits
#   remote-stopped  the remote connector gets SIGTERM
#   remote-killed   the remote connector gets SIGKILL
# Every client must see a reset after some bytes, never a short stream that
# ends cleanly (for remote-killed the kernel closes the clients' sockets, each
# with the reset it carries until its clean end is decided); every server,
# whose stream was cut, must see a reset too.
# The same for uploads (the client in front of the remote sends, the server
# behind the host reads), and on a loaded host:
#   host-killed-up  uploads, the host connector gets SIGKILL: its own
#                   applications, the servers, must see a reset, as the
#                   clients must
#   host-stopped-loaded, host-stopped-loaded-up  downloads and uploads on
#                   CE_LOADED_CONNS (100) circuits; the host connector shares
#                   one CPU with three busy loops (taskset) and gets SIGTERM
#                   while its readers take all they can (CE_LOADED_READ_RATE,
#                   0: no limit), so that it is busy: no application sees a
#                   clean end of a short stream
# Resets in mid-stream, the tunnel alive:
#   server-resets   the server behind the host resets its connection
#                   (SO_LINGER 0, close) once its kernel took CE_RESET_KIB
#                   (4096) KiB of its 16 MiB; each client must see a reset
#                   after at most that many bytes
#   client-resets   the same from the client in front of the remote; each
#                   server must see a reset
#   server-resets-sending, client-resets-sending  the same on CE_SENDING_CONNS
#                   (16) circuits while the reader streams to the resetting
#                   end, which never reads: the connector still has bytes to
#                   write to it when it resets, and meets the reset on a
#                   write. The reader must be told (a reset on a read or a
#                   send), never given a clean short stream.
# A circuit closed because its peer ignored flow control:
#   pause-ignored   a relay between the connectors drops the host's pause
#                   packets, so the remote goes on sending CE_PAUSE_MIB (96)
#                   MiB from the client on one circuit while the server
#                   behind the host reads nothing; the host closes the
#                   circuit (entry -1504) and both the server and the client
#                   must see a reset, while both connectors go on
#
# CE_CASES="host-killed-up ..." runs only the cases it names.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"

conns=${CE_CONNS:-4}
mib=${CE_MIB:-16}
rate=${CE_READ_RATE:-1000000}
cut_after=${CE_CUT_AFTER_S:-2}
reset_kib=${CE_RESET_KIB:-4096}
pause_mib=${CE_PAUSE_MIB:-96}
loaded_conns=${CE_LOADED_CONNS:-100}
loaded_rate=${CE_LOADED_READ_RATE:-0}
sending_conns=${CE_SENDING_CONNS:-16}
bin=${TL_CONNECTOR:-$TL_BUILD/connector/connector}
# Nothing here waits for a whole download: a cut ends each stream in time.
max_s=$((mib * 1048576 / rate / 2 + cut_after + 20))
started=$SECONDS

# load_host CPU: the host connector, every thread of it, runs on CPU only,
# beside three busy loops there. BUSY_PIDS := the loops.
load_host() {
  local i
  taskset -a -pc "$1" "$CONN_HOST_PID" >/dev/null || tl_fail "taskset of the host connector"
  BUSY_PIDS=()
  for i in 1 2 3; do
    tl_spawn "busy$i" taskset -c "$1" bash -c 'while :; do :; done'
    BUSY_PIDS+=("$TL_PID")
  done
}

# cut_tunnel HOW: ends the tunnel that way.
cut_tunnel() {
  case ${1%-up} in
  host-killed) kill -KILL "$CONN_HOST_PID" ;;
  host-stopped | host-stopped-loaded) kill -TERM "$CONN_HOST_PID" ;;
  remote-killed) kill -KILL "$CONN_REMOTE_PID" ;;
  remote-stopped) kill -TERM "$CONN_REMOTE_PID" ;;
  host-service)
    mkdir -p "$TL_TMP/stoplog"
    HOME=$TL_TMP timeout 60 "$bin" -configFile "$TL_TMP/host/Kestil.conf" -dataDir "$TL_TMP/host" \
      -logDir "$TL_TMP/stoplog" -stopService >"$TL_TMP/stop.log" 2>&1 || tl_fail "-stopService failed"
    ;;
  session-closed)
    tl_session_holder
    [ -n "$TL_HOLDER" ] || tl_fail "no process holds the session"
    kill -TERM "$TL_HOLDER"
    ;;
  esac
}

# cut_case HOW [CPU]: one session; HOW is one of the cut_tunnel ways (with
# -up: uploads), or server-resets, client-resets (with -sending: while the
# reader sends) or pause-ignored. CPU: the one a loaded host runs on.
cut_case() {
  local how=$1 cpu=${2:-0} closer=server args=(--read-rate "$rate") report conns=$conns mib=$mib
  local kind=tunnel-end max_s=$max_s
  BUSY_PIDS=()
  [[ $how == *-up ]] && closer=client
  if [[ $how == *-loaded* ]]; then
    conns=$loaded_conns args=(--read-rate "$loaded_rate")
    tl_need taskset
  fi
  case $how in
  server-resets) kind=reset args+=(--reset-after-kib "$reset_kib") ;;
  client-resets) kind=reset closer=client args+=(--reset-after-kib "$reset_kib") ;;
  server-resets-sending | client-resets-sending)
    kind=reset conns=$sending_conns
    [ "${how%%-*}" = client ] && closer=client
    args+=(--reset-after-kib "$reset_kib" --reader-sends --closer-deaf)
    ;;
  pause-ignored)
    kind=pause
    # The server's socket may linger, with what the host owes it, up to the
    # linger bound (60 s) before its reset.
    closer=client conns=1 mib=$pause_mib max_s=90 args=(--never-read)
    tl_need python3
    tl_free_port
    CONN_TRANSPORT_PORT_FIXED=$TL_PORT
    tl_free_port
    CONN_REMOTE_TRANSPORT_PORT=$TL_PORT
    mkdir -p "$TL_TMP/host"
    tl_spawn relay python3 "$TL_SRC/tests/system/pause_dropping_relay.py" \
      "$CONN_REMOTE_TRANSPORT_PORT" "$CONN_TRANSPORT_PORT_FIXED" "$TL_TMP/host"
    tl_wait_port "$CONN_REMOTE_TRANSPORT_PORT" "$TL_PID" || tl_fail "the relay did not start"
    ;;
  esac
  tl_spawn_both_ends cut cut --conns "$conns" --closer "$closer" --tail-kib $((mib * 1024)) \
    --max-seconds "$max_s" "${args[@]}"
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  [[ $how == *-loaded* ]] && load_host "$cpu"
  tl_tell_both_ends
  if [ $kind = tunnel-end ]; then
    sleep "$cut_after"
    cut_tunnel "$how"
  fi
  tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
  local busy
  for busy in "${BUSY_PIDS[@]}"; do
    tl_stop "$busy"
  done
  report=$(grep -m1 '^cut ' "$TL_TMP/cut.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/cut.log"
  local ends resets cuts open wrong got_min got_max
  ends=$(tl_word "$report" ends) resets=$(tl_word "$report" resets) cuts=$(tl_word "$report" cuts)
  open=$(tl_word "$report" open) wrong=$(tl_word "$report" wrong)
  got_min=$(tl_word "$report" got_min) got_max=$(tl_word "$report" got_max)
  local reader=client
  [ "$closer" = client ] && reader=server
  [ "$wrong" = 0 ] || tl_fail "$wrong circuits carried a wrong byte or met another error"
  [ "$open" = 0 ] || tl_fail "$open ${reader}s saw no end"
  [ "$cuts" = 0 ] || tl_fail "$cuts ${reader}s got a short stream that ended as if complete"
  [ "$resets" = "$conns" ] || tl_fail "$resets of $conns ${reader}s saw a reset ($ends got it all)"
  [ "$got_max" -lt $((mib * 1048576)) ] || tl_fail "a stream was not cut ($got_max bytes)"
  if [ $kind = pause ]; then
    grep -q -- "-1504" "$TL_TMP"/host/*.log || tl_fail "the host logged no -1504"
    [ "$(tl_word "$report" closer_resets)" = "$conns" ] || tl_fail "the client saw no reset" \
      "($(tl_word "$report" closer_eofs) an orderly end)"
    tl_alive "$CONN_HOST_PID" && tl_alive "$CONN_REMOTE_PID" || tl_fail "a connector ended"
  elif [ $kind = tunnel-end ]; then
    [ "$got_min" -gt 0 ] || tl_fail "a stream had not started when the tunnel ended"
    [ "$(tl_word "$report" closer_resets)" = "$conns" ] ||
      tl_fail "$(tl_word "$report" closer_resets) of $conns servers saw a reset" \
        "($(tl_word "$report" closer_eofs) an orderly end)"
  else
    [ "$got_max" -le $((reset_kib * 1024)) ] ||
      tl_fail "a $reader got $got_max bytes of a stream reset after $((reset_kib * 1024))"
    tl_alive "$CONN_HOST_PID" && tl_alive "$CONN_REMOTE_PID" || tl_fail "a connector ended"
  fi
  tl_stop_connectors
  echo "PASS"
}

cases=${CE_CASES:-host-killed host-stopped host-service session-closed remote-stopped remote-killed
  server-resets client-resets pause-ignored host-killed-up server-resets-sending
  client-resets-sending host-stopped-loaded host-stopped-loaded-up}
# The loaded hosts on CPUs of their own, from the last one down.
cpus=$(nproc) cpu=$(($(nproc) - 1))
for how in $cases; do
  tl_beside "$how" cut_case "$how" $cpu
  [[ $how == *-loaded* ]] && cpu=$(((cpu - 1 + cpus) % cpus))
done
echo "$conns streams of $mib MiB per case ($loaded_conns on a loaded host, read as fast as they" \
  "come; $sending_conns while the reader sends) read at $rate bytes/s, the tunnel ended after" \
  "$cut_after s; resets after $reset_kib KiB"
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "cut end: all checks passed"
