# tail_close_test.sh BUILD_DIR SOURCE_DIR: an application is owed the tail of
# a circuit closed from the far end, and gets it however slowly or late it
# reads. Each case below runs a host and a remote connector of its own, all
# cases at the same time. On TC_CONNS (4) circuits one end (the server behind
# the host, or the client in front of the remote) writes a tail of TC_TAIL_KIB
# (256) KiB and closes its sending side at once; the other end keeps its
# socket buffers at 4 KiB, so that its kernel does not take the tail for it
# (but in the download case):
#   slow  it reads TC_READ_RATE (20000) bytes a second while it still sends
#         1 KiB every 50 ms, as an interactive program does: the tail takes
#         about 13 s after the close. It must get every byte, then the
#         orderly end.
#   late  it reads nothing for 12 s after the close, then all it can. It must
#         get every byte, or an error that it sees (a reset); never fewer
#         bytes and then an orderly end.
#   download  it keeps the kernel's default socket buffers and only reads,
#         TC_SLOW_RATE (5000) bytes a second, a tail of TC_SLOW_TAIL_KIB (512)
#         KiB, several of the kernel's windows: its kernel shows its reads only
#         as its window reopens, per 64 KiB or more, every 13 s or more at that
#         rate. It must get every byte, then the orderly end (about 105 s).
#   slowest  as download, at TC_SLOWEST_RATE (2000) bytes a second, a tail of
#         TC_SLOWEST_TAIL_KIB (224) KiB: it reads for about 115 s, past the
#         points (63-98 s after the close, after 124-195 KB) where a rule that
#         sees reads only as the window reopens cuts such a reader.
#   fast-then-slow  on TC_FAST_CONNS (8) circuits, as the kernel's window
#         steps vary, it keeps the kernel's buffers, first takes TC_FAST_KIB
#         (16384) KiB as fast as it can (its kernel grows its receive buffer to
#         several MB), then pauses while the closer fills its window and
#         sends TC_FAST_TAIL_KIB (512) KiB more, which its connector still
#         holds when the close reaches it, and closes; then it reads
#         TC_FAST_RATE (5000) bytes a second until TC_FAST_SLOW_S (80) s after
#         the close, and the rest at once. Its window reopens in steps of a few hundred KB, tens of
#         seconds apart: it must not be cut meanwhile (a reset in the slow
#         phase shows only once it has read what its kernel holds, at the
#         end of the phase), and gets every byte, then the end. The close
#         must reach the closer within 10 s: else flow control held it, and
#         nothing lingered.
#   tunnel-ends  the reader in front of the remote takes a tail of
#         TC_END_TAIL_KIB (256) KiB at TC_SLOW_RATE; once every circuit's close
#         has left the host, the host gets SIGTERM, which ends the tunnel while
#         the tail is still being taken. 1 s after the host has gone, a new
#         client of the remote's listener must be refused (or reset) at once,
#         not left hanging; the reader still gets every byte, then the end; the
#         remote ends by itself after its tails.
# Every byte that arrives is checked against the pattern.
# TC_TAIL_KIB=2048 gives the full 2 MiB tail (about 100 s at the slow rate);
# TC_SLOWEST_TAIL_KIB=512 the full half MiB at 2 kB/s (about 265 s, by hand:
# the ctest time-out is set for the defaults).
#
# TC_CASES="slowest-in-front ..." runs only the cases it names.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"

conns=${TC_CONNS:-4}
tail_kib=${TC_TAIL_KIB:-256}
rate=${TC_READ_RATE:-20000}
slow_tail_kib=${TC_SLOW_TAIL_KIB:-512}
slow_rate=${TC_SLOW_RATE:-5000}
slowest_rate=${TC_SLOWEST_RATE:-2000}
slowest_tail_kib=${TC_SLOWEST_TAIL_KIB:-224}
fast_kib=${TC_FAST_KIB:-16384}
fast_tail_kib=${TC_FAST_TAIL_KIB:-512}
fast_rate=${TC_FAST_RATE:-5000}
fast_slow_s=${TC_FAST_SLOW_S:-80}
fast_conns=${TC_FAST_CONNS:-8}
end_tail_kib=${TC_END_TAIL_KIB:-256}
late_ms=12000
# The slow reader needs tail/rate; the late one its pause and a moment.
max_s=$((tail_kib * 1024 / rate + late_ms / 1000 + 30))
slow_max_s=$((slow_tail_kib * 1024 / slow_rate + 30))
slowest_max_s=$((slowest_tail_kib * 1024 / slowest_rate + 30))
# The fast phases of all its circuits and their fills come first: on a loaded
# machine they may take a minute before the last close.
fast_max_s=$((fast_slow_s + 90))
end_max_s=$((end_tail_kib * 1024 / slow_rate + 30))
started=$SECONDS

# tail_case EXPECT CLOSER TAIL_KIB BUFFER MAX_S TOOL-ARGS...: one session;
# EXPECT is "end" (every byte, then the orderly end) or "end-or-reset";
# BUFFER is the reader's socket buffers (0: the kernel's).
tail_case() {
  local expect=$1 closer=$2 tail_kib=$3 buffer=$4 max_s=$5 report ends resets cuts open wrong
  shift 5
  tl_run_both_ends tail tail "$max_s" --conns "$conns" --closer "$closer" --tail-kib "$tail_kib" \
    --buffer "$buffer" "$@"
  report=$TL_REPORT
  ends=$(tl_word "$report" ends) resets=$(tl_word "$report" resets) cuts=$(tl_word "$report" cuts)
  open=$(tl_word "$report" open) wrong=$(tl_word "$report" wrong)
  [ "$wrong" = 0 ] || tl_fail "$wrong circuits carried a wrong byte or met another error"
  [ "$cuts" = 0 ] || tl_fail "$cuts applications got a short stream that ended as if complete"
  [ "$open" = 0 ] || tl_fail "$open applications saw no end"
  [ "$(tl_word "$report" closer_open)" = 0 ] || tl_fail "a closing end never saw its circuit end"
  if [[ " $* " == *" --fill "* ]]; then
    awk -v s="$(tl_word "$report" closer_end_max_s)" 'BEGIN { exit !(s < 10) }' ||
      tl_fail "flow control held the close: nothing lingered (test set-up)"
  fi
  if [ "$expect" = end ]; then
    [ "$ends" = "$conns" ] || tl_fail "$ends of $conns applications got every byte and the end ($resets reset)"
  else
    [ $((ends + resets)) = "$conns" ] || tl_fail "$ends ended and $resets reset of $conns"
  fi
  tl_alive "$CONN_HOST_PID" "$CONN_REMOTE_PID" || tl_fail "a connector ended"
  tl_stop_connectors
  echo "PASS"
}

# tail_report_check REPORT: every reader got every byte, then the end.
tail_report_check() {
  local ends resets cuts open wrong
  ends=$(tl_word "$1" ends) resets=$(tl_word "$1" resets) cuts=$(tl_word "$1" cuts)
  open=$(tl_word "$1" open) wrong=$(tl_word "$1" wrong)
  [ "$wrong" = 0 ]
  tl_check "no wrong byte nor other error ($wrong)" $?
  [ "$ends" = "$conns" ]
  tl_check "$ends of $conns readers got every byte, then the end ($resets reset, $cuts cut short, $open saw no end)" $?
}

# tunnel_end_case: the tunnel ends while the readers in front of the remote
# take their tails; its listener there refuses a new client at once.
tunnel_end_case() {
  local report i host_conns outcome
  tl_spawn_both_ends tail tail --conns "$conns" --closer server --tail-kib "$end_tail_kib" \
    --buffer 0 --read-rate "$slow_rate" --max-seconds "$end_max_s"
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  tl_tell_both_ends
  # The host closes its socket to a server once it has read the server's end
  # and sent the circuit's close: then every close has left it.
  for ((i = 0; i < end_max_s * 10; i++)); do
    host_conns=$(ss -Htnp state established "dport = :$BOTH_PORT" 2>/dev/null |
      grep -c "pid=$CONN_HOST_PID,")
    [ "$i" -gt 10 ] && [ "$host_conns" = 0 ] && break
    tl_alive "$tool_pid" || tl_fail "the traffic tool ended before the tunnel did"
    sleep 0.1
  done
  [ "$host_conns" = 0 ] || tl_fail "the host still holds $host_conns circuits to the server"
  sleep 1 # the closes reach the remote
  kill -TERM "$CONN_HOST_PID"
  tl_wait_exit "$CONN_HOST_PID" 10 || tl_fail "the host did not end on SIGTERM"
  local ended=$SECONDS
  CONN_HOST_PID=""
  tl_alive "$tool_pid" || tl_fail "the tails ended with the tunnel (nothing was left to take)"
  sleep 1
  "$TL_TOOL" probe --port "$CONN_REMOTE_PORT" --wait-ms 3000 >"$TL_TMP/probe.log" 2>&1
  cat "$TL_TMP/probe.log"
  outcome=$(tl_word "$(grep -m1 '^probe ' "$TL_TMP/probe.log")" outcome)
  [ "$outcome" = refused ] || [ "$outcome" = reset ]
  tl_check "1 s after the tunnel ended, a new client of its listener was refused ($outcome)" $?
  tl_wait_exit "$tool_pid" $((end_max_s + 15)) || tl_fail "the traffic tool did not finish"
  report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/tail.log"
  echo "the tails ended $(tl_word "$report" end_after_max_s) s after the close," \
    "$((SECONDS - ended)) s after the tunnel"
  tail_report_check "$report"
  tl_wait_exit "$CONN_REMOTE_PID" 15
  tl_check "the remote ended by itself after its tails ($(grep -m1 '^exit:' "$TL_TMP/connector-remote.log"))" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "the tunnel's end waited for its tails or cut them"
  tl_stop_connectors
  echo "PASS"
}

# beside NAME FUNCTION ARGS...: tl_beside, for the cases TC_CASES names (all
# by default).
beside() {
  [ -z "${TC_CASES:-}" ] || [[ " $TC_CASES " == *" $1 "* ]] || return 0
  tl_beside "$@"
}

slow=(--read-rate "$rate" --chatter-ms 50 --chatter-bytes 1024)
late=(--read-after-ms "$late_ms")
small=("$tail_kib" 4096 "$max_s")
beside slow-reader-in-front tail_case end server "${small[@]}" "${slow[@]}"
beside slow-reader-behind tail_case end client "${small[@]}" "${slow[@]}"
beside late-reader-in-front tail_case end-or-reset server "${small[@]}" "${late[@]}"
beside late-reader-behind tail_case end-or-reset client "${small[@]}" "${late[@]}"
download=("$slow_tail_kib" 0 "$slow_max_s" --read-rate "$slow_rate")
beside download-in-front tail_case end server "${download[@]}"
beside download-behind tail_case end client "${download[@]}"
slowest=("$slowest_tail_kib" 0 "$slowest_max_s" --read-rate "$slowest_rate")
beside slowest-in-front tail_case end server "${slowest[@]}"
beside slowest-behind tail_case end client "${slowest[@]}"
fast=("$fast_tail_kib" 0 "$fast_max_s" --fast-kib "$fast_kib" --fill --read-rate "$fast_rate"
  --slow-seconds "$fast_slow_s")
# fast_case ARGS...: tail_case on fast_conns circuits.
fast_case() {
  local conns=$fast_conns
  tail_case "$@"
}
beside fast-then-slow-in-front fast_case end server "${fast[@]}"
beside fast-then-slow-behind fast_case end client "${fast[@]}"
beside tunnel-ends-in-front tunnel_end_case
echo "$conns circuits per case, a tail of $tail_kib KiB, the slow reader at $rate bytes/s;" \
  "downloads of $slow_tail_kib KiB at $slow_rate bytes/s with the kernel's buffers," \
  "$slowest_tail_kib KiB at $slowest_rate bytes/s, and a window and $fast_tail_kib KiB after" \
  "$fast_kib KiB read fast, at $fast_rate bytes/s for $fast_slow_s s; the tunnel ended during tails of" \
  "$end_tail_kib KiB at $slow_rate bytes/s"
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "tail close: all checks passed"
