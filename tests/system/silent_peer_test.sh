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
# The ticks alone do not make the host owe the peer anything: a peer whose
# kernel had just emptied its buffer when it went silent takes a tick at a
# time, compacting what it holds, for seconds (a run took 12.9 s with the
# host's queue at 0/0, its bulk circuit paused at that moment). So the
# silencer goes silent only while the host's tunnel socket holds bytes the
# peer has not acknowledged, and only keeps a silence in which that queue
# stays non-empty for SP_SETTLE_MS (300): one the peer emptied is undone (the
# cut filter removed, the remote continued, the relay reading again) and
# tried again once the host owes bytes, up to 10 times. From the silence on it
# watches the queue until the tunnel ends; a run in which the host owed
# nothing at every try, or in which the queue ever emptied after the silence,
# is named "fail owed-nothing" whatever its time.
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
tl_need_session python3 tc

timeout_ms=${SP_TIMEOUT_MS:-1000}
margin_ms=${SP_MARGIN_MS:-500}
runs=${SP_RUNS:-8}
cut_read_rate=${SP_CUT_READ_RATE:-30000000}
variants=${SP_VARIANTS:-cut stop trickle}
export SP_SETTLE_MS=${SP_SETTLE_MS:-300}
look_ms=$((timeout_ms / 4 < 1000 ? timeout_ms / 4 : 1000))
bound_ms=$((timeout_ms + look_ms + margin_ms))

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
      "$TL_TMP/relay.silent"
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
  # machine to the time measured. The silencer may wait for the host to owe
  # bytes and try again: the watch covers its tries too.
  tl_spawn watcher python3 "$SP_SCRIPTS/watch.py" "$host_log" $((bound_ms / 1000 + 40))
  watcher=$TL_PID
  case $variant in
  stop) peer=$CONN_REMOTE_PID ;;
  trickle) peer=$TL_TMP/relay.silent ;;
  cut) peer=- ;;
  esac
  tl_spawn silencer python3 "$SP_SCRIPTS/silence.py" "$variant" "$CONN_TRANSPORT_PORT" \
    "$TL_TMP/silent" "$peer" $((bound_ms / 1000 + 40))
  silencer=$TL_PID
  tl_wait_file "$TL_TMP/silent.ready" 10 || tl_fail "silence: $(cat "$TL_TMP/silencer.log")"
  grep -q '^reading' "$TL_TMP/client.log" || tl_fail "the client got no stream"
  # The silencer silences the peer once the host owes it bytes, and says when
  # (ms since the epoch), the peer's receive buffer, what the host owed then
  # and how many tries it took; "owed-nothing" when no try kept the host
  # owing.
  : >"$TL_TMP/silent"
  tl_wait_file "$TL_TMP/silent.at" 40 ||
    { [ "$variant" = stop ] && kill -CONT "$CONN_REMOTE_PID"; tl_fail "the peer did not go silent: $(cat "$TL_TMP/silencer.log")"; }
  read -r started peer_buffer owed tries <"$TL_TMP/silent.at"
  wait "$watcher"
  # The silencer ends when the host's tunnel does (or with the watch): then it
  # has said whether the host's queue ever emptied after the silence.
  wait "$silencer"
  seen=$(cat "$TL_TMP/watcher.log") ended="" peer_buffer=${peer_buffer:--}
  emptied=$(cat "$TL_TMP/silent.owed" 2>/dev/null || echo unknown)
  [ "$seen" = never ] || [ "$started" = owed-nothing ] || ended=$((seen - started))
  [ "$variant" = stop ] && kill -CONT "$CONN_REMOTE_PID" 2>/dev/null
  alive=yes
  tl_alive "$CONN_HOST_PID" || alive=no
  info="host-owed=$owed tries=$tries peer-rcvbuf=$peer_buffer host-alive=$alive"
  if [ "$started" = owed-nothing ]; then
    # No try kept the host owing: the run says nothing of a silent peer.
    report "fail owed-nothing ${bound_ms} at-every-try tries=$tries"
  elif [ -n "$ended" ] && [ "$ended" -lt 0 ]; then
    # A tunnel that ended before the silence proves nothing about it.
    report "fail ended-before-the-silence ${bound_ms}"
  elif [ "$emptied" != owed-throughout ]; then
    # The peer took all it was owed after the silence: the host rightly saw
    # it take bytes, and the time measured is not that of a silent peer.
    report "fail owed-nothing ${bound_ms} queue-$emptied ended=${ended:-never} $info"
  elif [ -z "$ended" ]; then
    report "fail never ${bound_ms} $info"
  elif [ "$ended" -gt "$bound_ms" ] || [ "$alive" = no ]; then
    report "fail $ended ${bound_ms} $info"
  else
    report "pass $ended ${bound_ms} $info"
  fi
  sed 's/^/  silencer: /' "$TL_TMP/silencer.log"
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
# into SILENT_FILE.at; what the client (the remote) sends still goes on. When
# SILENT_FILE is removed again, it gives the buffer back, removes
# SILENT_FILE.at and reads on.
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
        if shrunk and not os.path.exists(silent):
            src.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            os.remove(silent + ".at")
            shrunk = False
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
# silence.py VARIANT PORT SILENT_FILE PEER SECONDS: silences the peer of the
# host's tunnel (the connection on PORT of this machine whose local port is
# PORT) once SILENT_FILE exists, at a moment when the host owes the peer
# bytes: its tunnel socket holds bytes the peer has not acknowledged. A
# silence in which that queue empties within SP_SETTLE_MS is undone and tried
# again (10 tries) once the peer is seen to take bytes. Then it writes into SILENT_FILE.at the time of the silence
# (ms since the epoch), the peer's receive buffer, what the host owed right
# after it and the tries; "owed-nothing" for the time when no try held. It
# then watches the queue until the tunnel ends (or SECONDS pass) and writes
# into SILENT_FILE.owed "owed-throughout", or "emptied-after-N-ms".
#   cut      PEER is "-": a tc filter drops what the peer sends on the tunnel.
#            Only what the peer sends is dropped: on lo a drop is local to
#            the sender, and the kernel of a sender whose own packets fail
#            locally gives up the connection by itself within seconds
#            (ETIMEDOUT), which a pulled cable never makes it do. The host's
#            packets still reach the peer's kernel, whose answers never come
#            back: the host sees what a pulled cable shows it.
#   stop     PEER is the remote's pid: it is stopped (SIGSTOP) and its socket
#            given the smallest receive buffer the kernel allows. The process
#            set a buffer of its own, and a kernel that holds more than its
#            buffer compacts what it holds and can open the window again, a
#            little at a time; one far smaller than what it holds keeps the
#            window shut, so the kernel takes no more than its window still
#            offered. The socket is reached through a copy of the process's
#            descriptor (pidfd_getfd), taken beforehand (SILENT_FILE.ready
#            then exists), so that nothing lies between the stop and the
#            shrink.
#   trickle  PEER is the relay's silent file: the relay stops passing the
#            host's bytes on and says when.
import ctypes, os, signal, socket, subprocess, sys, time
variant, port, silent, peer = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
deadline = time.monotonic() + float(sys.argv[5])
settle = float(os.environ.get("SP_SETTLE_MS", "300")) / 1000
TRIES = 10
# More than a tick in flight (a 16-byte tick is a record of about 40 bytes):
# bulk the peer has not taken yet.
GATE = 1024

def tcp_table():
    with open("/proc/net/tcp") as f:
        next(f)
        return [line.split() for line in f]

def host_queue():
    """What the host's tunnel socket holds that the peer has not
    acknowledged, sent or not; None once it is no longer established."""
    for fields in tcp_table():
        if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
            return int(fields[4].split(":")[0], 16)
    return None

def now_ms():
    return time.time_ns() // 1000000

def tc_filter(op):
    args = ["tc", "filter", op, "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1"]
    if op == "add":
        args += ["u32", "match", "ip", "dport", str(port), "0xffff", "flowid", "1:2"]
    subprocess.run(args, check=True)

def wait_for(path, present):
    while os.path.exists(path) != present:
        if time.monotonic() > deadline:
            sys.exit("the relay did not answer at " + path)
        time.sleep(0.002)

if variant == "stop":
    pid = int(peer)
    PIDFD_GETFD = 438  # the same number on every architecture
    inodes = {f[9] for f in tcp_table() if int(f[2].split(":")[1], 16) == port and f[3] == "01"}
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
    buffer = copy.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)

def go_silent():
    """Silences the peer; gives the time and the peer's receive buffer."""
    if variant == "stop":
        os.kill(pid, signal.SIGSTOP)
        copy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        return now_ms(), copy.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    if variant == "cut":
        tc_filter("add")
        return now_ms(), "-"  # the peer's answers are lost from now at the latest
    open(peer, "w").close()
    wait_for(peer + ".at", True)
    at, size = open(peer + ".at").read().split()
    return int(at), size

def undo():
    if variant == "stop":
        # The kernel reports twice what was asked: ask half to get it back.
        copy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer // 2)
        os.kill(pid, signal.SIGCONT)
    elif variant == "cut":
        tc_filter("del")
    else:
        os.remove(peer)
        wait_for(peer + ".at", False)

def wait_for_progress():
    """Waits until the peer is seen to take bytes again after an undone
    silence (only an acknowledgement lowers the host's queue), so that the
    next try's time-out runs from that try's silence, not from before it."""
    last = host_queue()
    while last is not None and last > 0 and time.monotonic() < deadline:
        time.sleep(0.001)
        queue = host_queue()
        if queue is not None and queue < last:
            return
        last = queue

def emptied_within(at_ms, seconds):
    """Watches the host's queue for |seconds| (until the tunnel ends):
    the ms after the silence at which it first held nothing, else None."""
    end = min(time.monotonic() + seconds, deadline)
    while time.monotonic() < end:
        queue = host_queue()
        if queue is None:
            return None
        if queue == 0:
            return now_ms() - at_ms
        time.sleep(0.002)
    return None

open(silent + ".ready", "w").write("%s\n" % (buffer if variant == "stop" else "-"))
while not os.path.exists(silent):
    time.sleep(0.005)
result = None
for tries in range(1, TRIES + 1):
    # Bulk the peer has not taken yet, as the host's kernel holds it.
    while (queue := host_queue()) is not None and queue < GATE:
        if time.monotonic() > deadline:
            sys.exit("the host owed its peer nothing for the whole wait")
        time.sleep(0.001)
    if queue is None:
        sys.exit("the host's tunnel ended before the silence")
    at_ms, size = go_silent()
    owed = host_queue()
    emptied = emptied_within(at_ms, settle)
    print("try %d: owed %s bytes at the silence, %s" % (
        tries, owed, "emptied after %d ms" % emptied if emptied is not None else "kept"), flush=True)
    if emptied is None and owed:
        result = "%d %s %d %d" % (at_ms, size, owed, tries)
        break
    undo()
    wait_for_progress()
with open(silent + ".tmp", "w") as f:
    f.write((result or "owed-nothing - 0 %d" % TRIES) + "\n")
os.rename(silent + ".tmp", silent + ".at")
if result is None:
    sys.exit(0)
emptied = emptied_within(at_ms, deadline - time.monotonic())
with open(silent + ".owed", "w") as f:
    f.write("owed-throughout\n" if emptied is None else "emptied-after-%d-ms\n" % emptied)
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
    [ "$verdict" = pass ] || grep '^  silencer: ' "$TL_TMP/run.$variant.$i.out"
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
