# pause_dropping_relay.py PORT HOST_PORT HOST_DIR: a TLS relay between a
# remote connector (which connects to 127.0.0.1:PORT) and a host connector
# (at 127.0.0.1:HOST_PORT) that drops every pause packet the host sends, so
# that the remote goes on sending on a paused circuit as a peer that ignores
# flow control does. It shows the remote the host's own certificate
# (HOST_DIR/keys.pem, read once the remote connects, when the host has made
# it), passes everything else through unchanged, prints "dropped N" when the
# tunnel ends and never outlives its test (at most 300 s).
import select, socket, ssl, sys, time

port, host_port, host_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
deadline = time.monotonic() + 300
PAUSE = 8
CAP = 4 << 20  # bytes held per direction before the relay stops reading

ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(1)
ls.settimeout(120)
conn, _ = ls.accept()
server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(host_dir + "/keys.pem")
down = server_ctx.wrap_socket(conn, server_side=True)
client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client_ctx.check_hostname = False
client_ctx.verify_mode = ssl.CERT_NONE
up = client_ctx.wrap_socket(socket.create_connection(("127.0.0.1", host_port), timeout=20))
down.setblocking(False)
up.setblocking(False)

to_host, to_remote, parse = bytearray(), bytearray(), bytearray()
writing = {down: b"", up: b""}  # a chunk whose write must be retried as it was
dropped = 0


def take(sock):
    # Reads what TLS has; False once that end is gone.
    global dropped
    while True:
        try:
            data = sock.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return True
        except OSError:
            return False
        if not data:
            return False
        if sock is down:
            to_host.extend(data)
        else:
            parse.extend(data)
            while len(parse) >= 4:
                n = 4 + (parse[2] << 8 | parse[3])
                if len(parse) < n:
                    break
                if parse[0] == PAUSE:
                    dropped += 1
                else:
                    to_remote.extend(parse[:n])
                del parse[:n]
        if len(to_host) >= CAP or len(to_remote) >= CAP:
            return True


def give(sock, buf):
    if not writing[sock]:
        writing[sock] = bytes(buf[:65536])
        del buf[:len(writing[sock])]
    try:
        sock.send(writing[sock])
        writing[sock] = b""
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
        pass
    return True


alive = True
while alive and time.monotonic() < deadline:
    rl = [s for s, b in ((down, to_host), (up, to_remote)) if len(b) < CAP]
    wl = [s for s, b in ((up, to_host), (down, to_remote)) if b or writing[s]]
    ready = [s for s in rl if s.pending()]
    if not ready:
        r, w, _ = select.select(rl, wl, [], 0.5)
    else:
        r, w = ready, wl
    for s in r:
        alive = take(s) and alive
    for s in w:
        try:
            give(s, to_host if s is up else to_remote)
        except OSError:
            alive = False
print("dropped", dropped, flush=True)
