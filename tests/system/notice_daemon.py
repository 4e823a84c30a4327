# notice_daemon.py: the pieces of a notice test around a host connector.
#
#   notice_daemon.py controller PORT RECORD [--warm S] [--stall S]
#                    [--at-end close|keep] [--per-notice-ms N]
#     A controller daemon on 127.0.0.1:PORT that speaks stream IPC: it sends
#     its ident on every connection it accepts and reads every connection it
#     holds in one loop, as a daemon's receive loop does. RECORD gets one line
#     per event, each with the wall-clock time in ms:
#       listening MS | accept MS CONN | eof MS CONN | stall MS | resume MS
#       n MS CONN TYPE STAMP     (a service activity notice; STAMP: epoch s)
#     CONN is the connection's ordinal, in the order accepted, from 1. Once
#     it has had a notice, it reads on for --warm s, then neither accepts nor
#     reads for --stall s; after that (from the start, without --stall) it
#     takes --per-notice-ms per notice. At
#     the end of a connection it closes it (close) or keeps it open and stops
#     looking at it (keep). Default socket options; ends on SIGTERM.
#
#   notice_daemon.py service PORT LOG
#     The host's service: echoes every byte; LOG gets "a MS" for each
#     connection accepted and "e MS" at its end: the host posts an activity
#     notice at each.
#
#   notice_daemon.py churn PORT RATE STOPFILE
#     Circuits through PORT (the remote connector's), at most RATE a second,
#     from 8 threads: each sends a byte, reads it back and closes; until
#     STOPFILE exists (at most 600 s). Prints "circuits OK FAILED".
#
#   notice_daemon.py tally RECORD SERVICE_LOG FROM_MS
#     Prints key=value words: posted (the service's events from FROM_MS on,
#     rounded up to a whole second, as the notices' stamps are), received
#     (notices stamped from then on), the received total, disorder (notices
#     that arrived after one of a newer connection), connections, first_ms
#     (the first notice after the last "listening", from it).
import os, selectors, signal, socket, struct, sys, threading, time

IDENT, ACTIVITY = 2, 11
HEAD = struct.Struct(">Iiii")


def now_ms():
    return int(time.time() * 1000)


def ident_packet(name):
    body = struct.pack(">ii", os.getpid(), 0) + name.encode() + b"\x00127.0.0.1\x00"
    return HEAD.pack(IDENT, len(body), -1, -1) + body


def controller(args):
    port, record = int(args[0]), args[1]
    opts = dict(zip(args[2::2], args[3::2]))
    warm = float(opts.get("--warm", "0"))
    stall = float(opts.get("--stall", "0"))
    keep = opts.get("--at-end", "close") == "keep"
    per_notice = float(opts.get("--per-notice-ms", "0")) / 1000.0
    out = open(record, "a", buffering=1)
    signal.signal(signal.SIGTERM, lambda *_: (out.flush(), os._exit(0)))
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(64)
    ls.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(ls, selectors.EVENT_READ, None)
    out.write("listening %d\n" % now_ms())
    ordinal = 0
    stall_at = None  # when the stall begins, once the first notice came
    stalled = False
    slow = per_notice > 0 and stall == 0  # a steady reader from the start
    held = []  # connections read to their end and kept open
    while True:
        if stall_at is not None and not stalled and time.time() >= stall_at:
            stalled = True
            out.write("stall %d\n" % now_ms())
            time.sleep(stall)
            out.write("resume %d\n" % now_ms())
            slow = per_notice > 0
        for key, _ in sel.select(timeout=0.2):
            if key.data is None:
                try:
                    c, _ = ls.accept()
                except OSError:
                    continue
                ordinal += 1
                out.write("accept %d %d\n" % (now_ms(), ordinal))
                c.sendall(ident_packet("OrvantaRCController"))
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ, [ordinal, b""])
                continue
            c, state = key.fileobj, key.data
            try:
                # A slow daemon takes one notice's worth at a time, so that
                # its kernel acknowledges no faster than it handles them.
                got = c.recv(256 if slow else 65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                got = b""
            if not got:
                out.write("eof %d %d\n" % (now_ms(), state[0]))
                sel.unregister(c)
                if not keep:
                    c.close()
                else:
                    held.append(c)
                continue
            buf = state[1] + got
            while len(buf) >= HEAD.size:
                kind, length, _, _ = HEAD.unpack_from(buf)
                if length < 0 or length > 1234:
                    buf = b""
                    break
                if len(buf) < HEAD.size + length:
                    break
                body = buf[HEAD.size:HEAD.size + length]
                buf = buf[HEAD.size + length:]
                if kind != ACTIVITY:
                    continue
                stamp = body[8:].split(b"\0", 1)[0].decode(errors="replace")
                try:
                    epoch = int(time.mktime(time.strptime(stamp, "%Y-%m-%d %H:%M:%S")))
                except ValueError:
                    epoch = -1
                out.write("n %d %d %d %d\n" % (now_ms(), state[0], struct.unpack(">i", body[:4])[0], epoch))
                if stall_at is None:
                    stall_at = time.time() + warm if stall > 0 else float("inf")
                if slow:
                    time.sleep(per_notice)
            state[1] = buf


def service(args):
    port, log = int(args[0]), args[1]
    out = open(log, "a", buffering=1)
    lock = threading.Lock()
    signal.signal(signal.SIGTERM, lambda *_: (out.flush(), os._exit(0)))
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(512)

    def serve(c):
        with lock:
            out.write("a %d\n" % now_ms())
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        with lock:
            out.write("e %d\n" % now_ms())
        c.close()

    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def churn(args):
    port, rate, stopfile = int(args[0]), float(args[1]), args[2]
    end = time.monotonic() + 600
    counts = [0, 0]
    lock = threading.Lock()
    gap = 8.0 / rate

    def run():
        nxt = time.monotonic()
        while not os.path.exists(stopfile) and time.monotonic() < end:
            ok = 0
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(b"x")
                ok = len(s.recv(1)) == 1
                s.close()
            except OSError:
                pass
            with lock:
                counts[0 if ok else 1] += 1
            nxt += gap
            time.sleep(max(0.0, nxt - time.monotonic()))
            if not ok:
                time.sleep(0.05)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("circuits %d %d" % tuple(counts), flush=True)


def tally(args):
    record, service_log, from_ms = args[0], args[1], int(args[2])
    from_s = (from_ms + 999) // 1000
    posted = 0
    for line in open(service_log):
        w = line.split()
        if len(w) == 2 and int(w[1]) >= from_s * 1000:
            posted += 1
    received = total = disorder = newest = connections = 0
    listening, first = None, None
    for line in open(record):
        w = line.split()
        if w[0] == "listening":
            listening, first = int(w[1]), None
        elif w[0] == "accept":
            connections += 1
        elif w[0] == "n":
            total += 1
            conn = int(w[2])
            if conn < newest:
                disorder += 1
            newest = max(newest, conn)
            if int(w[4]) >= from_s:
                received += 1
            if first is None and listening is not None:
                first = int(w[1]) - listening
    print("posted=%d received=%d total=%d disorder=%d connections=%d first_ms=%s"
          % (posted, received, total, disorder, connections, -1 if first is None else first))


{"controller": controller, "service": service, "churn": churn, "tally": tally}[sys.argv[1]](sys.argv[2:])
