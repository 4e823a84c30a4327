# close_answer_test.sh BUILD_DIR SOURCE_DIR: the end that answers a close
# answers for everything its application sent, in any order of events: each
# reader gets every byte its sender wrote and the orderly end, or a reset
# (none a short stream that ends cleanly), and a sender whose bytes were
# dropped is told. Each case runs a host and a remote connector of its own,
# the cases on loopback side by side; applications keep the kernel's default
# socket buffers.
#   reply        on CA_REPLY_CONNS (8) circuits, CA_REPLY_ROUNDS (3) times: the
#                client sends a request and ends its sending side, the server
#                reads it to its end, replies CA_REPLY_KIB (256) KiB and ends
#                its side: each client whole or told
#   stream-up, stream-down  on CA_STREAM_CONNS (8) circuits one application
#                streams for 2.5 s while the other ends its sending side
#                CA_STREAM_SHUT_MS (0) ms in and reads to the end (the closer
#                is the server behind the host, or the client): each closer
#                whole or told, each sender whose bytes were dropped told
#   both-shut-many  on CA_SHUT_CONNS (200) circuits both applications send
#                CA_SHUT_KIB (64) KiB and both shut their sending side at once
#   late-reply   the link between the connectors is a relay of 50 ms each way
#                whose delay then grows to CA_LATE_DELAY_MS (6000); on 4
#                circuits the client ends its sending side and the server
#                replies 64 KiB 4.5 s later, before the close reached it: the
#                reply reaches its reader whole, or its sender is told
# Then, one after the other (each shapes the namespace's loopback):
#   reply-slow   the reply case, CA_SLOW_ROUNDS (2) rounds, over a link of 20
#                Mbit/s and 50 ms each way
#
# CA_CASES="reply ..." runs only the cases it names.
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

reply_conns=${CA_REPLY_CONNS:-8}
reply_rounds=${CA_REPLY_ROUNDS:-3}
reply_kib=${CA_REPLY_KIB:-256}
slow_rounds=${CA_SLOW_ROUNDS:-2}
stream_conns=${CA_STREAM_CONNS:-8}
shut_conns=${CA_SHUT_CONNS:-200}
shut_kib=${CA_SHUT_KIB:-64}
late_delay_ms=${CA_LATE_DELAY_MS:-6000}
stream_shut_ms=${CA_STREAM_SHUT_MS:-0}
started=$SECONDS

# relayed_link DELAY_MS [MBIT [DELAY_FILE]]: the remote reaches the host
# through a relay that delays every byte by DELAY_MS each way (until
# DELAY_FILE gives another); with MBIT, the link is shaped to that rate too.
# Sets the tunnel's ports for tl_start_connectors.
relayed_link() {
  tl_free_port
  CONN_TRANSPORT_PORT_FIXED=$TL_PORT
  tl_free_port
  CONN_REMOTE_TRANSPORT_PORT=$TL_PORT
  tl_spawn relay python3 "$TL_SRC/tests/system/delay_relay.py" "$CONN_REMOTE_TRANSPORT_PORT" \
    "$CONN_TRANSPORT_PORT_FIXED" "$1" ${3:+"$3"}
  tl_wait_port "$CONN_REMOTE_TRANSPORT_PORT" "$TL_PID" || tl_fail "the relay did not start"
  if [ -n "${2:-}" ]; then
    tl_need tc
    tc qdisc del dev lo root 2>/dev/null # an earlier case's link
    tl_shape_link "$2" "$CONN_TRANSPORT_PORT_FIXED"
  fi
}

# check_readers REPORT READERS: no reader got a short stream that ended
# cleanly, and each of the READERS got every byte or a reset.
check_readers() {
  local whole told silent open wrong
  whole=$(tl_word "$1" whole) told=$(tl_word "$1" told) silent=$(tl_word "$1" silent)
  open=$(tl_word "$1" open) wrong=$(tl_word "$1" wrong)
  [ "$silent" = 0 ]
  tl_check "no reader got a short stream that ended cleanly ($silent did; $whole whole, $told told)" $?
  [ "$open" = 0 ] && [ "$wrong" = 0 ] && [ $((whole + told)) = "$2" ]
  tl_check "every reader whole or told ($open saw no end, $wrong wrong)" $?
}

# reply_case ROUNDS [MBIT]: the reply case (see above), over a shaped link
# with MBIT.
reply_case() {
  [ -n "${2:-}" ] && relayed_link 50 "$2"
  tl_run_both_ends reply reply 100 --conns "$reply_conns" --rounds "$1" --tail-kib "$reply_kib"
  check_readers "$TL_REPORT" $((reply_conns * $1))
  tl_alive "$CONN_HOST_PID" && tl_alive "$CONN_REMOTE_PID"
  tl_check "both connectors still run" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a client was not told of a dropped reply"
  tl_stop_connectors
  echo "PASS"
}

# stream_case up|down: the closer ends its side while the far one streams.
stream_case() {
  local args=()
  [ "$1" = down ] && args=(--closer client)
  tl_run_both_ends pausehalf pausehalf 60 --conns "$stream_conns" --send-ms 2500 \
    --read-after-ms "$stream_shut_ms" "${args[@]}"
  tl_check_told "$TL_REPORT" "$stream_conns"
  tl_alive "$CONN_HOST_PID" && tl_alive "$CONN_REMOTE_PID"
  tl_check "both connectors still run" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a drop was not told"
  tl_stop_connectors
  echo "PASS"
}

# late_reply_case: a reply sent after the close over a link whose delay grew.
late_reply_case() {
  local go=$TL_TMP/late.go grown=$TL_TMP/late.delay
  relayed_link 50 "" "$grown"
  tl_spawn_both_ends late reply --conns 4 --tail-kib 64 --reply-after-ms 4500 --go-file "$go" \
    --max-seconds 90
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  tl_tell_both_ends
  tl_wait_file "$go.wait" || tl_fail "the circuits did not open"
  echo "$late_delay_ms" >"$grown"
  touch "$go"
  tl_wait_exit "$tool_pid" 105 || tl_fail "the traffic tool did not finish"
  local report
  report=$(grep -m1 '^reply ' "$TL_TMP/late.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/late.log"
  check_readers "$report" 4
  local untold
  untold=$(tl_word "$report" untold)
  [ "$untold" = 0 ]
  tl_check "every server whose reply was dropped saw a reset ($untold did not)" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a late reply was dropped untold"
  tl_stop_connectors
  echo "PASS"
}

# beside NAME FUNCTION ARGS...: tl_beside, for the cases CA_CASES names (all
# by default).
beside() {
  [ -z "${CA_CASES:-}" ] || [[ " $CA_CASES " == *" $1 "* ]] || return 0
  tl_beside "$@"
}

beside reply reply_case "$reply_rounds"
beside stream-up stream_case up
beside stream-down stream_case down
beside both-shut-many tl_both_shut_case "$shut_conns" "$shut_kib"
beside late-reply late_reply_case
tl_wait_beside
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
beside reply-slow reply_case "$slow_rounds" 20
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "close answer: all checks passed"
