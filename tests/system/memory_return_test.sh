# memory_return_test.sh BUILD_DIR SOURCE_DIR: the bounds on what a host holds
# for its circuits hold for its memory, and the memory goes back once freed.
# MR_TUNNELS (5) authorized tunnels, one after the other, each from a remote
# behind a relay that drops every pause the host sends (a peer that ignores
# flow control): on each, MR_CONNS (8) clients write MR_MIB (32) MiB into a
# service behind the host that accepts and never reads. The host closes the
# circuits that pass its bounds (-1504), their sockets linger with what they
# were owed, and each tunnel ends once its clients are done. The host's peak
# resident memory must stay within MR_PEAK_MIB (288: a tunnel's 128 MiB of
# out-hoses, the process's 128 MiB of lingering bytes and 32 MiB of base), and
# once every lingering socket has gone (its descriptors are back), its
# resident memory must be back within MR_AFTER_MIB (48) at the latest
# MR_AFTER_S (70) s after the last tunnel.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"
tl_need python3
# The bounds are the connector's own: under AddressSanitizer the resident
# memory is the sanitizer's shadow and allocator as much as the connector's.
if tl_address_sanitized "${TL_CONNECTOR:-$TL_BUILD/connector/connector}"; then
  tl_skip "resident memory is measured on a build without AddressSanitizer"
fi

tunnels=${MR_TUNNELS:-5}
conns=${MR_CONNS:-8}
mib=${MR_MIB:-32}
peak_mib=${MR_PEAK_MIB:-288}
after_mib=${MR_AFTER_MIB:-48}
after_s=${MR_AFTER_S:-70}
helper=$TL_SRC/tests/system/never_reader.py
started=$SECONDS

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

tl_free_port
service=$TL_PORT
tl_spawn service python3 "$helper" serve "$service" 3600
tl_wait_port "$service" "$TL_PID" || tl_fail "the service did not listen"

# The host, and the first remote behind a relay of its own.
tl_free_port
CONN_TRANSPORT_PORT_FIXED=$TL_PORT
tl_free_port
CONN_REMOTE_TRANSPORT_PORT=$TL_PORT
mkdir -p "$TL_TMP/host"
tl_spawn relay1 python3 "$TL_SRC/tests/system/pause_dropping_relay.py" \
  "$CONN_REMOTE_TRANSPORT_PORT" "$CONN_TRANSPORT_PORT_FIXED" "$TL_TMP/host"
tl_wait_port "$CONN_REMOTE_TRANSPORT_PORT" "$TL_PID" || tl_fail "the relay did not start"
relay=$TL_PID
tl_start_connectors "$service" || tl_fail "session: $CONN_WHY"
host=$CONN_HOST_PID
base_fds=$(tl_fd_count "$host")
echo "the host starts at $(($(rss_kb "$host") / 1024)) MiB resident, $base_fds descriptors"
remote=$CONN_REMOTE_PID remote_port=$CONN_REMOTE_PORT

for ((t = 1; t <= tunnels; t++)); do
  if [ "$t" -gt 1 ]; then
    tl_free_port
    CONN_REMOTE_TRANSPORT_PORT=$TL_PORT
    tl_spawn "relay$t" python3 "$TL_SRC/tests/system/pause_dropping_relay.py" \
      "$CONN_REMOTE_TRANSPORT_PORT" "$CONN_TRANSPORT_PORT_FIXED" "$TL_TMP/host"
    tl_wait_port "$CONN_REMOTE_TRANSPORT_PORT" "$TL_PID" || tl_fail "relay $t did not start"
    relay=$TL_PID
    tl_start_remote "remote$t" || tl_fail "tunnel $t: $CONN_WHY"
    remote=$REMOTE_PID remote_port=$REMOTE_PORT
  fi
  timeout 300 python3 "$helper" send "$remote_port" "$conns" "$mib" >"$TL_TMP/send$t.log" 2>&1 ||
    tl_fail "tunnel $t: the clients failed: $(cat "$TL_TMP/send$t.log")"
  echo "tunnel $t: $(cat "$TL_TMP/send$t.log"); the host at $(($(rss_kb "$host") / 1024)) MiB" \
    "resident, peak $(($(hwm_kb "$host") / 1024)) MiB"
  tl_stop "$remote"
  tl_stop "$relay"
done
last=$SECONDS
grep -c -- "-1504" "$TL_TMP/host/Tolvasen.log" | sed 's/^/circuits closed for ignored pause: /'
peak=$(($(hwm_kb "$host") / 1024))
[ "$peak" -le "$peak_mib" ]
tl_check "the host's peak resident memory, $peak MiB, is within $peak_mib MiB" $?
# Every lingering socket goes at the linger bound at the latest.
for ((i = 0; i < 150 * 10; i++)); do
  [ "$(tl_fd_count "$host")" -le "$base_fds" ] && break
  sleep 0.1
done
fds=$(tl_fd_count "$host")
[ "$fds" -le "$base_fds" ]
tl_check "every lingering socket has gone ($fds descriptors, $base_fds at the start)" $?
# Looked at once a second until it is back, for at most the bound.
while rss=$(($(rss_kb "$host") / 1024)) && [ "$rss" -gt "$after_mib" ] &&
  [ $((SECONDS - last)) -lt "$after_s" ]; do
  sleep 1
done
[ "$rss" -le "$after_mib" ]
tl_check "$((SECONDS - last)) s after the last tunnel the host is back at $rss MiB resident (bound $after_mib MiB)" $?
tl_alive "$host"
tl_check "the host still runs" $?
echo "took $((SECONDS - started)) s"
[ "$TL_CHECK_FAILED" = 0 ] || tl_fail "the host's memory passed its bounds"
tl_stop_connectors
echo "memory return: all checks passed"
