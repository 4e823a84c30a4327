# hostile_peer_test.sh BUILD_DIR SOURCE_DIR: peers that send without ever
# reading cannot grow a host connector. With a session open, four TLS peers
# open circuit 0 and then, for 20 s, send only packets that owe a reply (two
# send refused opens, two verify packets) and never read. The host's resident
# memory stays under 64 MiB, each of those tunnels ends (-1309) once its
# output has moved for none of the transport time-out, the host does not spin
# meanwhile, and the open session still carries data byte-exact.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" "$TL_TOOL" python3

cat >"$TL_TMP/hostile.py" <<'PY'
import select, socket, ssl, sys, time
port, kind, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
s.sendall(bytes([1, 0, 0, 1, 0]))  # circuit 0 opens the connect service
# A refused open (no service byte) is answered with a text; a verify packet
# with a reply. Neither is ever read.
packet = bytes([1, 1, 0, 0]) if kind == "opens" else bytes([10, 0, 0, 0])
chunk = packet * 4096
s.setblocking(False)
start = time.monotonic()
sent, ended, blocked_at = 0, None, None
while time.monotonic() - start < seconds:
    try:
        sent += s.send(chunk)
    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
        if blocked_at is None:
            blocked_at = time.monotonic() - start
        select.select([], [s], [], 0.1)
    except OSError:  # the host ended the tunnel
        ended = time.monotonic() - start
        break
print("sent %d blocked %s ended %s" % (
    sent, "%.1f" % blocked_at if blocked_at is not None else "never",
    "%.1f" % ended if ended is not None else "never"), flush=True)
PY

CONN_HOST_EXTRA=(-transportTimeout 5000)
# Under AddressSanitizer freed memory is reused at once, as without it, so
# that the figure is the connector's own and not the sanitizer's quarantine.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
tl_start_echo
tl_start_connectors "$ECHO_PORT" || tl_fail "session: $CONN_WHY"
host_log=$TL_TMP/host/Tolvasen.log
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$CONN_HOST_PID/status" 2>/dev/null; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$CONN_HOST_PID/stat" 2>/dev/null; }

before_kb=$(rss_kb)
before_cpu=$(cpu_ticks)
peers=()
n=0
# Each peer reports to a file of its own: lines of processes that write to
# one file at the same moment can run together.
for kind in opens opens verifies verifies; do
  n=$((n + 1))
  timeout 60 python3 "$TL_TMP/hostile.py" "$CONN_TRANSPORT_PORT" "$kind" 20 </dev/null \
    >"$TL_TMP/hostile.$n.out" 2>>"$TL_TMP/hostile.log" &
  peers+=($!)
done
max_kb=$before_kb
start=$SECONDS
while [ $((SECONDS - start)) -lt 22 ]; do
  kb=$(rss_kb)
  [ -n "$kb" ] && [ "$kb" -gt "$max_kb" ] && max_kb=$kb
  sleep 0.25
done
wait "${peers[@]}"
cpu=$(($(cpu_ticks) - before_cpu))
echo "host resident memory: ${before_kb} KiB before, at most ${max_kb} KiB"
echo "host CPU over the 22 s: $cpu ticks of 1/$(getconf CLK_TCK) s"
cat "$TL_TMP"/hostile.*.out
[ "$max_kb" -lt $((64 * 1024)) ] || tl_fail "the host grew to $max_kb KiB"
[ "$(cat "$TL_TMP"/hostile.*.out | grep -c 'ended [0-9]')" = 4 ] ||
  tl_fail "a tunnel of a peer that never reads was not ended"
stalls=$(grep -c "Error -1309:writeRawSSL:Writing to ssl connection made no progress" "$host_log")
[ "$stalls" -ge 4 ] || tl_fail "$stalls stall entries for four peers"
# Well under a core: the tunnels wait while their peers take nothing.
[ "$cpu" -lt $((22 * $(getconf CLK_TCK) / 2)) ] || tl_fail "the host spun: $cpu ticks"
tl_alive "$CONN_HOST_PID" || tl_fail "the host connector ended"

"$TL_TOOL" many --port "$CONN_REMOTE_PORT" --conns 4 --mib-each 1 --max-seconds 60 ||
  tl_fail "the open session carried no data after the hostile peers"
tl_stop_connectors
echo "hostile peer: all checks passed"
