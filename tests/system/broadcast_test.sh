#!/usr/bin/env bash
# broadcast_test.sh BUILD_DIR SOURCE_DIR: discovery of a real host-mode
# connector, seen from outside. A packet capture on the namespace's loopback
# interface sees the host-up datagram go to 255.255.255.255 at start and the
# host-down at exit; a manager on this host asks a host query and a
# connection query, registers itself, and receives the forward of a help
# status that another peer sends. Everything stays in the private namespace.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" python3

tl_free_port
port=$TL_PORT
dir=$TL_TMP/host
mkdir -p "$dir"
: >"$dir/Kestil.conf"

# The capture: every IPv4 UDP datagram on lo to $port, one line each:
# "<source>:<sport> <destination> <type> <payload length> <bytes>".
cat >"$TL_TMP/capture.py" <<'EOF'
import socket, struct, sys
port, out = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("lo", 0))
open(out + ".ready", "w").write("1")
with open(out, "a", buffering=1) as f:
    while True:
        frame, addr = s.recvfrom(65535)
        if addr[2] == socket.PACKET_OUTGOING:
            continue  # each loopback frame shows once as sent and once as received
        ip = frame[14:]
        if len(ip) < 28 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4:]
        sport, dport = struct.unpack(">HH", udp[:4])
        if dport != port:
            continue
        data = udp[8:]
        kind, length = struct.unpack(">II", data[:8]) if len(data) >= 8 else (0, 0)
        f.write("%s:%d %s %d %d %d\n" % (socket.inet_ntoa(ip[12:16]), sport,
                                        socket.inet_ntoa(ip[16:20]), kind, length, len(data)))
EOF
tl_spawn capture python3 "$TL_TMP/capture.py" "$port" "$TL_TMP/seen"
tl_wait_file "$TL_TMP/seen.ready" 10 || tl_fail "the capture did not start"

tl_spawn connector-host "$TL_BUILD/connector/connector" -hostMode -noDaemonMode -logDir "$dir" \
  -configFile "$dir/Kestil.conf" -dataDir "$dir" -transportPort "$port"
host_pid=$TL_PID
tl_wait_port "$port" "$host_pid" || tl_fail "the host connector did not listen"

# seen TYPE DESTINATION: whether the capture holds a datagram of TYPE to
# DESTINATION whose length field matches its size.
seen() {
  awk -v t="$1" -v d="$2" '$2 == d && $3 == t && $4 + 8 == $5 { found = 1 } END { exit !found }' \
    "$TL_TMP/seen"
}
for ((i = 0; i < 100; i++)); do
  seen 23 255.255.255.255 && break
  sleep 0.05
done
seen 23 255.255.255.255 || tl_fail "no host-up broadcast at start"

# The manager and a help peer, both on this host.
cat >"$TL_TMP/peers.py" <<'EOF'
import socket, struct, sys
port = int(sys.argv[1])
def packet(kind, words=(), texts=()):
    body = b"".join(struct.pack(">I", w) for w in words) + b"".join(t + b"\0" for t in texts)
    return struct.pack(">II", kind, len(body)) + body
def udp(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.settimeout(5)
    return s
manager, helper = udp("127.0.0.1"), udp("127.0.0.2")
def check(ok, what):
    if not ok:
        print("FAIL:", what)
        sys.exit(1)
# A host query: the reply names this host in the identity layout.
manager.sendto(packet(21), ("127.0.0.1", port))
reply = manager.recv(2000)
kind, length, w0 = struct.unpack(">III", reply[:12])
texts = reply[36:].split(b"\0")[:5]
check(kind == 22 and length + 8 == len(reply) and w0 == 5, "host reply layout %r" % reply[:12])
check(texts[4] == b"7.0.00: full", "version text %r" % texts[4])
check(len(reply) <= 1250, "host reply of %d bytes" % len(reply))
# A connection query: no tunnel, so no reply.
manager.sendto(packet(26), ("127.0.0.1", port))
manager.settimeout(0.5)
try:
    extra = manager.recv(2000)
    check(False, "a connection reply without tunnels: %r" % extra[:8])
except socket.timeout:
    pass
# A host request from this host makes the manager known (its answer comes
# after a delay of up to 3 s).
manager.settimeout(5)
manager.sendto(packet(20, (0,) * 7), ("127.0.0.1", port))
check(struct.unpack(">I", manager.recv(2000)[:4])[0] == 22, "answer to the request")
# A help status from another peer is forwarded to the manager.
helper.sendto(packet(33, (1, 2, 3), (b"a", b"b", b"c", b"d", b"e", b"f")), ("127.0.0.1", port))
forward = manager.recv(2000)
words = struct.unpack(">8I", forward[:32])
check(words[0] == 36 and words[1] + 8 == len(forward), "forward head %r" % (words[:2],))
check(words[2:] == (1, 2, 3, 33, 0x7F000002, helper.getsockname()[1]), "forward words %r" % (words,))
check(forward[32:].split(b"\0")[:6] == [b"a", b"b", b"c", b"d", b"e", b"f"], "forward texts")
print("peers ok")
EOF
python3 "$TL_TMP/peers.py" "$port" || tl_fail "the discovery peers"

tl_stop "$host_pid"
for ((i = 0; i < 100; i++)); do
  seen 24 255.255.255.255 && break
  sleep 0.05
done
seen 24 255.255.255.255 || tl_fail "no host-down broadcast at exit"
# The host-down comes after the host-up, once.
order=$(awk '$2 == "255.255.255.255" { printf "%s ", $3 }' "$TL_TMP/seen")
[ "$order" = "23 24 " ] || tl_fail "announcements in the order [$order]"
echo "broadcast discovery ok"
