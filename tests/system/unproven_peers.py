# unproven_peers.py PORT MODE: peers of a host connector's transport port that
# never authenticate. They print one line, then hold their connections until
# the test ends them (at most 150 s).
#   circuits  four TLS tunnels, each opening the command service on circuits
#             1..255: "opened N N N N", the circuits the host opened in each.
#   tunnels   TLS tunnels one after another, each opening the command service
#             on circuits 1..8, until the host has turned three away in a row:
#             "held N most M", the tunnels held and the most circuits opened
#             in one.
#   hellos    1030 connections that each send part of a ClientHello and then
#             wait, renewed at 12 a second: "flooding N".
import resource, socket, ssl, sys, time

port, mode = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
deadline = time.monotonic() + 150  # never outlives its test
held = []


def hold(renew=None):
    # Until the test ends us; renew() runs 12 times a second.
    while time.monotonic() < deadline:
        time.sleep(1 / 12)
        if renew:
            renew()


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def open_tunnel(circuits, timeout):
    # Circuit 0, then the command service (type 1) on circuits 1..circuits;
    # returns the tunnel and the number of circuits the host opened.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout))
    s.sendall(bytes([1, 0, 0, 1, 0]) +
              b"".join(bytes([1, vc, 0, 1, 1]) for vc in range(1, circuits + 1)))
    opened = answered = 0
    while answered < circuits + 1:
        head = read_exact(s, 4)
        read_exact(s, head[2] << 8 | head[3])
        if head[0] in (2, 4):  # VC opened, VC closed
            answered += 1
            opened += head[0] == 2
    return s, opened


if mode == "circuits":
    counts = []
    for _ in range(4):
        s, opened = open_tunnel(255, 20)
        counts.append(opened)
        held.append(s)
    print("opened", *counts, flush=True)
    hold()
elif mode == "tunnels":
    most = refused = 0
    for _ in range(80):
        if refused >= 3:
            break
        try:
            s, opened = open_tunnel(8, 5)
        except (OSError, EOFError):
            refused += 1
            continue
        refused = 0
        most = max(most, opened)
        held.append(s)
    print("held", len(held), "most", most, flush=True)
    hold()
else:
    # Part of a ClientHello, then silence.
    part = b"\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + b"\x11" * 20
    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(part)
            held.append(s)
        except OSError:
            pass
    for _ in range(1030):
        one()
        time.sleep(0.002)  # paced below the host's accept rate: no SYN is dropped
    print("flooding", len(held), flush=True)
    hold(one)
