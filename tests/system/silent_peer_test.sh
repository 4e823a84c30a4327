# silent_peer_test.sh BUILD_DIR SOURCE_DIR: a host connector finds a silent
# peer in time. A host connector (transport time-out SP_TIMEOUT_MS, 1000 by
# default) and a real remote connector open a session. Through it a client in
# front of the remote reads two circuits of a host service that sends without
# end: bulk, and a tick of 16 bytes every 200 ms, so that the host always owes
# the peer something once the peer stops taking. Then the peer goes silent, in
# one of three ways:
#   cut      the cable is pulled: a tc filter on lo drops every packet the
#            peer sends on the tunnel, so nothing the host sends is
#            acknowledged and nothing more arrives from the peer. The
#            client reads the bulk at 30 MB/s only, so that its circuit
#            pauses and resumes all the time and the host's own output is
#            often empty at the cut, with the kernel still holding the bytes;
#   stop     the remote connector is stopped (SIGSTOP) and its tunnel socket
#            given the smallest receive buffer the kernel allows: its kernel
#            takes at most what its window still offered, then nothing;
#   trickle  a relay between the two no longer passes the host's bytes on,
#            and gives its socket toward the host the smallest receive
#            buffer, while the remote's bytes still reach the host: the
#            client sends a byte every 200 ms, so the host keeps receiving
#            small packets from a peer that takes nothing.
# A receive buffer merely kept small is not enough for a peer that takes
# nothing (on a loaded machine such runs ended seconds late): a kernel over
# its buffer compacts what it holds and can open the window again, a little
# at a time for as long as bytes come, and the host then rightly sees the
# peer take bytes after it stopped. One far smaller than what the kernel
# already holds keeps the window shut.
# Each way runs SP_RUNS times (8 by default), side by side, each run in a
# network namespace of its own.
#
# Passes when: in every run the host ends the tunnel with its -1309 entry
# ("made no progress") within the bound after the moment the peer went silent,
# and the host connector still runs. The bound is what the host may take: the
# time-out from the last time it saw the peer take bytes, which it sees at its
# next look at the kernel (every quarter of the time-out, at most every
# second), plus SP_MARGIN_MS (500) for a loaded machine. A time-out under 4 s
# keeps the look shorter than that cap: a look taken only every time-out
# (capped) finds the peer up to 750 ms later on a 1 s time-out, and in about
# one run of four past the bound.
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session python3 tc ss

timeout_ms=${SP_TIMEOUT_MS:-1000}
margin_ms=${SP_MARGIN_MS:-500}
runs=${SP_RUNS:-8}
cut_read_rate=${SP_CUT_READ_RATE:-30000000}
variants=${SP_VARIANTS:-cut stop trickle}
look_ms=$((timeout_ms / 4 < 1000 ? timeout_ms / 4 : 1000))
bound_ms=$((timeout_ms + look_ms + margin_ms))
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---- one run: the script calls itself with "--run VARIANT INDEX" -----------
if [ "${3:-}" = --run ]; then
  variant=$4 index=$5
  report() { echo "RESULT $variant $index $*"; }
  tl_free_port
  service_port=$TL_PORT
  tl_spawn service python3 "$SP_SCRIPTS/source.py" "$service_port"
  tl_wait_port "$service_port" "$TL_PID" || tl_fail "the service did not start"
  case $variant in
  cut)
    # Everything on lo passes through class 1:1; the tunnel's packets go to
    # 1:2, whose queue takes none, once the filters are added.
    tc qdisc replace dev lo root handle 1: htb default 1 2>/dev/null &&
      tc class add dev lo parent 1: classid 1:1 htb rate 10gbit 2>/dev/null &&
      tc class add dev lo parent 1: classid 1:2 htb rate 10gbit 2>/dev/null &&
      tc qdisc add dev lo parent 1:2 handle 12: pfifo limit 0 ||
      { report "skip: tc htb or pfifo is missing"; exit 0; }
    ;;
  trickle)
    tl_free_port
    CONN_TRANSPORT_PORT_FIXED=$TL_PORT
    tl_free_port
    relay_port=$TL_PORT
    tl_spawn relay python3 "$SP_SCRIPTS/relay.py" "$relay_port" "$CONN_TRANSPORT_PORT_FIXED" \
      "$TL_TMP/silent"
    tl_wait_port "$relay_port" "$TL_PID" || tl_fail "the relay did not start"
    CONN_REMOTE_TRANSPORT_PORT=$relay_port
    ;;
  esac
  CONN_HOST_EXTRA=(-transportTimeout "$timeout_ms")
  tl_start_connectors "$service_port" || tl_fail "session: $CONN_WHY"
  host_log=$TL_TMP/host/Tolvasen.log
  # The client reads the endless stream (and in the trickle run sends a byte
  # every 200 ms); it ends when the tunnel does.
  tl_spawn client python3 "$SP_SCRIPTS/client.py" "$CONN_REMOTE_PORT" \
    "$([ "$variant" = trickle ] && echo 0.2 || echo 0)" \
    "$([ "$variant" = cut ] && echo "$cut_read_rate" || echo 0)"
  # The runs go silent at points spread over a second after the stream
  # flows, so over the host's looks at the kernel (at most a second apart):
  # a look taken too seldom then shows in some of them, whatever its phase.
  pause_ms=$((1000 + (index - 1) * 1000 / runs))
  tl_wait_file "$TL_TMP/client.log" 10 && sleep "$((pause_ms / 1000)).$(printf %03d $((pause_ms % 1000)))"
  # The host's entry is watched for from before the silence, every 10 ms, by
  # one process: a loop of commands would add their start-up on a loaded
  # machine to the time measured.
  tl_spawn watcher python3 "$SP_SCRIPTS/watch.py" "$host_log" $((bound_ms / 1000 + 20))
  watcher=$TL_PID
  if [ "$variant" = stop ]; then
    tl_spawn silencer python3 "$SP_SCRIPTS/silence.py" "$CONN_REMOTE_PID" "$CONN_TRANSPORT_PORT" \
      "$TL_TMP/silent"
    tl_wait_file "$TL_TMP/silent.ready" 10 || tl_fail "silence: $(cat "$TL_TMP/silencer.log")"
  fi
  grep -q '^reading' "$TL_TMP/client.log" || tl_fail "the client got no stream"
  case $variant in
  cut)
    # Only what the peer sends is dropped: on lo a drop is local to the
    # sender, and the kernel of a sender whose own packets fail locally gives
    # up the connection by itself within seconds (ETIMEDOUT), which a pulled
    # cable never makes it do. The host's packets still reach the peer's
    # kernel, whose answers never come back: the host sees what a pulled
    # cable shows it.
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport "$CONN_TRANSPORT_PORT" \
      0xffff flowid 1:2 || tl_fail "tc filter"
    started=$(now_ms) # the peer's answers are lost from now at the latest
    ;;
  stop | trickle)
    # The silencer or the relay silences the peer at once and says when.
    : >"$TL_TMP/silent"
    tl_wait_file "$TL_TMP/silent.at" 10 ||
      { kill -CONT "$CONN_REMOTE_PID"; tl_fail "the peer did not go silent"; }
    read -r started peer_buffer <"$TL_TMP/silent.at"
    ;;
  esac
  sleep 0.5
  # The host's side of the tunnel as the kernel holds it (Send-Q: bytes not
  # yet acknowledged or not yet sent).
  queue=$(ss -Htn state established "sport = :$CONN_TRANSPORT_PORT" 2>/dev/null |
    awk '{ print $1 "/" $2 }' | head -1)
  wait "$watcher"
  seen=$(cat "$TL_TMP/watcher.log") ended="" peer_buffer=${peer_buffer:--}
  [ "$seen" = never ] || ended=$((seen - started))
  [ "$variant" = stop ] && kill -CONT "$CONN_REMOTE_PID" 2>/dev/null
  alive=yes
  tl_alive "$CONN_HOST_PID" || alive=no
  if [ -n "$ended" ] && [ "$ended" -lt 0 ]; then
    # A tunnel that ended before the silence proves nothing about it.
    report "fail ended-before-the-silence ${bound_ms}"
  elif [ -z "$ended" ]; then
    report "fail never ${bound_ms} host-recv/send-q=$queue peer-rcvbuf=$peer_buffer host-alive=$alive"
  elif [ "$ended" -gt "$bound_ms" ] || [ "$alive" = no ]; then
    report "fail $ended ${bound_ms} host-recv/send-q=$queue peer-rcvbuf=$peer_buffer host-alive=$alive"
  else
    report "pass $ended ${bound_ms} host-recv/send-q=$queue peer-rcvbuf=$peer_buffer host-alive=$alive"
  fi
  exit 0
fi

# ---- the runs ----------------------------------------------------------------
export SP_SCRIPTS=$TL_TMP
cat >"$TL_TMP/source.py" <<'PY'
# source.py PORT: a service that sends without end and never reads past its
# first byte: "B" asks for bulk, as fast as it is taken, "T" for a tick, 16
# bytes every 200 ms.
import socket, sys, threading, time
port = int(sys.argv[1])
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(8)
chunk = bytes(range(256)) * 64
def serve(c):
    try:
        tick = c.recv(1) == b"T"
        while True:
            c.sendall(chunk[:16] if tick else chunk)
            if tick:
                time.sleep(0.2)
    except OSError:
        c.close()
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
cat >"$TL_TMP/client.py" <<'PY'
# client.py PORT TRICKLE_SECONDS READ_RATE: through the tunnel, reads the
# service's bulk on one circuit, at most READ_RATE bytes a second (0: as fast
# as it comes), and its ticks on another; with TRICKLE_SECONDS > 0 it also
# sends a byte that often.
import select, socket, sys, time
port, trickle, rate = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
bulk = socket.create_connection(("127.0.0.1", port), timeout=60)
bulk.sendall(b"B")
ticks = socket.create_connection(("127.0.0.1", port), timeout=60)
ticks.sendall(b"T")
begun = time.monotonic()
got, said, next_send = 0, False, time.monotonic()
while True:
    ready, _, _ = select.select([bulk, ticks], [], [], 0.05)
    try:
        if ticks in ready and not ticks.recv(1 << 16):
            break
        if bulk in ready:
            data = bulk.recv(1 << 16)
            if not data:
                break
            got += len(data)
            if not said and got >= 1 << 18:
                print("reading", flush=True)
                said = True
            if rate > 0:
                # A slow reader: the circuit pauses and resumes all the time.
                ahead = got / rate - (time.monotonic() - begun)
                if ahead > 0:
                    time.sleep(min(ahead, 0.05))
        if trickle > 0 and time.monotonic() >= next_send:
            next_send = time.monotonic() + trickle
            bulk.send(b"t")
    except OSError:
        break
print("ended after %d bytes" % got, flush=True)
PY
cat >"$TL_TMP/relay.py" <<'PY'
# relay.py LISTEN_PORT TARGET_PORT SILENT_FILE: passes one TCP connection on,
# byte for byte, both ways. Once SILENT_FILE exists it no longer reads what
# the target (the host) sends and gives that socket the smallest receive
# buffer, then writes the time (ms since the epoch) and that buffer's size
# into SILENT_FILE.at; what the client (the remote) sends still goes on.
import os, socket, sys, threading, time
listen_port, target_port, silent = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", listen_port))
ls.listen(1)
a, _ = ls.accept()
# A small fixed receive buffer toward the host from the start: the kernel
# never grows it, so the host's bytes that it holds at the silence are few.
b = socket.socket()
b.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
b.connect(("127.0.0.1", target_port))
def pump(src, dst, stops):
    shrunk = False
    while True:
        if stops and os.path.exists(silent):
            if not shrunk:
                src.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
                size = src.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
                with open(silent + ".tmp", "w") as f:
                    f.write("%d %d\n" % (time.time_ns() // 1000000, size))
                os.rename(silent + ".tmp", silent + ".at")
                shrunk = True
            time.sleep(0.05)
            continue
        try:
            data = src.recv(1 << 16)
        except OSError:
            data = b""
        if not data:
            break
        try:
            dst.sendall(data)
        except OSError:
            break
threading.Thread(target=pump, args=(a, b, False), daemon=True).start()
pump(b, a, True)
while True:
    time.sleep(1)
PY
cat >"$TL_TMP/watch.py" <<'PY'
# watch.py LOG SECONDS: prints the time (ms since the epoch) at which LOG
# first holds the host's "made no progress" entry, looked at every 10 ms;
# "never" when it does not within SECONDS.
import re, sys, time
log, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
entry = re.compile(rb"-1309.*made no progress")
while time.monotonic() < end:
    try:
        with open(log, "rb") as f:
            if entry.search(f.read()):
                print(time.time_ns() // 1000000)
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.01)
print("never")
PY
cat >"$TL_TMP/silence.py" <<'PY'
# silence.py PID PORT SILENT_FILE: once SILENT_FILE exists, stops process PID
# (SIGSTOP) and gives its socket connected to PORT on this machine the
# smallest receive buffer the kernel allows, then writes the time (ms since
# the epoch) and that buffer's size into SILENT_FILE.at. The process set a
# buffer of its own, and a kernel that holds more than its buffer compacts
# what it holds and can open the window again, a little at a time; one far
# smaller than what it holds keeps the window shut, so the kernel takes no
# more than its window still offered. The socket is reached through a copy of
# the process's descriptor (pidfd_getfd), taken beforehand (SILENT_FILE.ready
# then exists), so that nothing lies between the stop and the shrink.
import ctypes, os, signal, socket, sys, time
pid, port, silent = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
PIDFD_GETFD = 438  # the same number on every architecture
inodes = set()
with open("/proc/net/tcp") as f:
    next(f)
    for line in f:
        fields = line.split()
        if int(fields[2].split(":")[1], 16) == port and fields[3] == "01":  # established
            inodes.add(fields[9])
libc = ctypes.CDLL(None, use_errno=True)
pidfd = os.pidfd_open(pid)
copy = None
for name in os.listdir("/proc/%d/fd" % pid):
    try:
        link = os.readlink("/proc/%d/fd/%s" % (pid, name))
    except OSError:
        continue
    if link.startswith("socket:[") and link[8:-1] in inodes:
        fd = libc.syscall(PIDFD_GETFD, pidfd, int(name), 0)
        if fd < 0:
            sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
        copy = socket.socket(fileno=fd)
        break
if copy is None:
    sys.exit("process %d holds no socket connected to port %d" % (pid, port))
open(silent + ".ready", "w").write("%d\n" % copy.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))
while not os.path.exists(silent):
    time.sleep(0.005)
os.kill(pid, signal.SIGSTOP)
copy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
size = copy.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
with open(silent + ".tmp", "w") as f:
    f.write("%d %d\n" % (time.time_ns() // 1000000, size))
os.rename(silent + ".tmp", silent + ".at")
PY

echo "transport time-out $timeout_ms ms, look every $look_ms ms;" \
  "each run must end within $bound_ms ms of the silence"
failed=0
for variant in $variants; do
  pids=()
  for ((i = 1; i <= runs; i++)); do
    bash "$0" "$build" "$src" --run "$variant" "$i" >"$TL_TMP/run.$variant.$i.out" 2>&1 &
    pids+=($!)
    sleep 0.2
  done
  wait "${pids[@]}"
  passes=0 times=""
  for ((i = 1; i <= runs; i++)); do
    line=$(grep -m1 '^RESULT' "$TL_TMP/run.$variant.$i.out")
    if [ -z "$line" ]; then
      echo "run $variant $i gave no result:"
      tail -n 20 "$TL_TMP/run.$variant.$i.out"
      continue
    fi
    echo "$line"
    read -r _ _ _ verdict ms _ <<<"$line"
    [ "$verdict" = pass ] && passes=$((passes + 1))
    [ "$verdict" = skip: ] && tl_skip "${line#*skip: }"
    times+=" $ms"
  done
  if [ "$passes" = "$runs" ]; then
    echo "PASS: $variant: $passes of $runs runs ended with -1309 within $bound_ms ms (ms:$times)"
  else
    echo "FAIL: $variant: $passes of $runs runs ended with -1309 within $bound_ms ms (ms:$times)"
    failed=1
  fi
done
[ "$failed" = 0 ] || tl_fail "a silent peer kept its tunnel past the time-out"
echo "silent peer: all checks passed"
