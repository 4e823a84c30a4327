# never_reader.py serve PORT SECONDS | send PORT CONNS MIB: the two ends of
# circuits whose receiving application never reads.
#   serve  listens on 127.0.0.1:PORT and holds every connection it accepts
#          without reading, for SECONDS; prints "listening" once it listens
#   send   opens CONNS connections to 127.0.0.1:PORT and writes MIB MiB on
#          each, all at once, until each has written all (then closes it) or
#          met an error (a reset: its circuit was closed); prints
#          "sent N reset M" and exits 0 (1 when a connection failed to open)
import select, socket, sys, time

mode, port = sys.argv[1], int(sys.argv[2])
if mode == "serve":
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(256)
    print("listening", flush=True)
    held = []
    deadline = time.monotonic() + float(sys.argv[3])
    while time.monotonic() < deadline:
        r, _, _ = select.select([ls], [], [], 1)
        if r:
            held.append(ls.accept()[0])
    sys.exit(0)

conns, mib = int(sys.argv[3]), int(sys.argv[4])
chunk = b"n" * 65536
left = {}
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.setblocking(False)
    left[s] = mib << 20
sent = reset = 0
while left:
    _, w, _ = select.select([], list(left), [], 1)
    for s in w:
        try:
            n = s.send(chunk[: min(len(chunk), left[s])])
        except BlockingIOError:
            continue
        except OSError:
            reset += 1
            del left[s]
            s.close()
            continue
        left[s] -= n
        if left[s] == 0:
            sent += 1
            del left[s]
            s.close()
print("sent", sent, "reset", reset, flush=True)
