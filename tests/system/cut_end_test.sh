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
# ends cleanly (for remote-killed the clients' end is the kernel's and is not
# checked); every server, whose stream was cut, must see a reset too.
# Resets in mid-stream, the tunnel alive:
#   server-resets   the server behind the host resets its connection
#                   (SO_LINGER 0, close) once its kernel took CE_RESET_KIB
#                   (4096) KiB of its 16 MiB; each client must see a reset
#                   after at most that many bytes
#   client-resets   the same from the client in front of the remote; each
#                   server must see a reset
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
bin=${TL_CONNECTOR:-$TL_BUILD/connector/connector}
# Nothing here waits for a whole download: a cut ends each stream in time.
max_s=$((mib * 1048576 / rate / 2 + cut_after + 20))
started=$SECONDS

# cut_tunnel HOW: ends the tunnel that way.
cut_tunnel() {
  case $1 in
  host-killed) kill -KILL "$CONN_HOST_PID" ;;
  host-stopped) kill -TERM "$CONN_HOST_PID" ;;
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

# cut_case HOW: one session; HOW is one of the cut_tunnel ways, or
# server-resets or client-resets.
cut_case() {
  local how=$1 closer=server args=() report
  case $how in
  server-resets) args=(--reset-after-kib "$reset_kib") ;;
  client-resets) closer=client args=(--reset-after-kib "$reset_kib") ;;
  esac
  tl_spawn_both_ends cut cut --conns "$conns" --closer "$closer" --tail-kib $((mib * 1024)) \
    --read-rate "$rate" --max-seconds "$max_s" "${args[@]}"
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  tl_tell_both_ends
  if [ ${#args[@]} = 0 ]; then
    sleep "$cut_after"
    cut_tunnel "$how"
  fi
  tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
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
  if [ "$how" != remote-killed ]; then
    [ "$cuts" = 0 ] || tl_fail "$cuts ${reader}s got a short stream that ended as if complete"
    [ "$resets" = "$conns" ] || tl_fail "$resets of $conns ${reader}s saw a reset ($ends got it all)"
    [ "$got_max" -lt $((mib * 1048576)) ] || tl_fail "a stream was not cut ($got_max bytes)"
  fi
  if [ ${#args[@]} = 0 ]; then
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

for how in host-killed host-stopped host-service session-closed remote-stopped remote-killed \
  server-resets client-resets; do
  tl_beside "$how" cut_case "$how"
done
echo "$conns downloads of $mib MiB per case read at $rate bytes/s, the tunnel ended after" \
  "$cut_after s; resets after $reset_kib KiB"
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "cut end: all checks passed"
