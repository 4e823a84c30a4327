#!/bin/sh
# A companion stand-in that serves: listens on 127.0.0.1 at a free port (or,
# started as the chat daemon with "-P <port> ...", at that port), prints its
# port line ("<name> <port>", name $1, default "rfb") on standard output and
# "pid <pid>" to $COMPANION_RECORD when set, then echoes every client's bytes
# until killed.
name="${1:-rfb}"
port=0
if [ "$1" = "-P" ]; then
  name=chat
  port="$2"
fi
exec /usr/bin/python3 - "$name" "$port" <<'PY'
import os, socket, sys, threading
name = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[2])))
server.listen(16)
if os.environ.get("COMPANION_RECORD"):
    with open(os.environ["COMPANION_RECORD"], "a") as record:
        record.write("pid %d\n" % os.getpid())
print("%s %d" % (name, server.getsockname()[1]), flush=True)
def serve(client):
    with client:
        while True:
            data = client.recv(65536)
            if not data:
                return
            client.sendall(data)
while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
PY
