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
# Every byte that arrives is checked against the pattern.
# TC_TAIL_KIB=2048 gives the full 2 MiB tail (about 100 s at the slow rate).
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
late_ms=12000
# The slow reader needs tail/rate; the late one its pause and a moment.
max_s=$((tail_kib * 1024 / rate + late_ms / 1000 + 30))
slow_max_s=$((slow_tail_kib * 1024 / slow_rate + 30))
started=$SECONDS

# tail_case EXPECT CLOSER TAIL_KIB BUFFER MAX_S TOOL-ARGS...: one session;
# EXPECT is "end" (every byte, then the orderly end) or "end-or-reset";
# BUFFER is the reader's socket buffers (0: the kernel's).
tail_case() {
  local expect=$1 closer=$2 tail_kib=$3 buffer=$4 max_s=$5 report ends resets cuts open wrong
  shift 5
  tl_spawn_both_ends tail tail --conns "$conns" --closer "$closer" --tail-kib "$tail_kib" \
    --buffer "$buffer" --max-seconds "$max_s" "$@"
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  tl_tell_both_ends
  tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
  report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/tail.log"
  ends=$(tl_word "$report" ends) resets=$(tl_word "$report" resets) cuts=$(tl_word "$report" cuts)
  open=$(tl_word "$report" open) wrong=$(tl_word "$report" wrong)
  [ "$wrong" = 0 ] || tl_fail "$wrong circuits carried a wrong byte or met another error"
  [ "$cuts" = 0 ] || tl_fail "$cuts applications got a short stream that ended as if complete"
  [ "$open" = 0 ] || tl_fail "$open applications saw no end"
  [ "$(tl_word "$report" closer_open)" = 0 ] || tl_fail "a closing end never saw its circuit end"
  if [ "$expect" = end ]; then
    [ "$ends" = "$conns" ] || tl_fail "$ends of $conns applications got every byte and the end ($resets reset)"
  else
    [ $((ends + resets)) = "$conns" ] || tl_fail "$ends ended and $resets reset of $conns"
  fi
  tl_alive "$CONN_HOST_PID" "$CONN_REMOTE_PID" || tl_fail "a connector ended"
  tl_stop_connectors
  echo "PASS"
}

slow=(--read-rate "$rate" --chatter-ms 50 --chatter-bytes 1024)
late=(--read-after-ms "$late_ms")
small=("$tail_kib" 4096 "$max_s")
tl_beside slow-reader-in-front tail_case end server "${small[@]}" "${slow[@]}"
tl_beside slow-reader-behind tail_case end client "${small[@]}" "${slow[@]}"
tl_beside late-reader-in-front tail_case end-or-reset server "${small[@]}" "${late[@]}"
tl_beside late-reader-behind tail_case end-or-reset client "${small[@]}" "${late[@]}"
download=("$slow_tail_kib" 0 "$slow_max_s" --read-rate "$slow_rate")
tl_beside download-in-front tail_case end server "${download[@]}"
tl_beside download-behind tail_case end client "${download[@]}"
echo "$conns circuits per case, a tail of $tail_kib KiB, the slow reader at $rate bytes/s;" \
  "downloads of $slow_tail_kib KiB at $slow_rate bytes/s with the kernel's buffers"
tl_wait_beside
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "tail close: all checks passed"
