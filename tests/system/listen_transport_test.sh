#!/usr/bin/env bash
# A host-mode connector's listening transport, driven through the real binary:
# TLS handshakes with openssl s_client, hostile and silent peers that must not
# stop the accept loop, reload and terminate signals, a second listener on the
# same port. listen_transport_test.sh BUILD_DIR SOURCE_DIR
#
# It runs in a network namespace of its own (nested when ctest already runs in
# one), so the default transport port 21800 is free whatever else runs.
set -uo pipefail
build=$1
source_dir=$2
if [ "${LISTEN_TEST_NETNS:-}" != "1" ]; then
  exec unshare --net -- env LISTEN_TEST_NETNS=1 CONNECTOR_IN_NETNS=1 bash -c '
    ip link set lo up
    ip route add default dev lo 2>/dev/null || true
    exec bash "$0" "$@"' "$0" "$@"
fi

connector=$build/connector/connector
port=21800
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# wait_for SECONDS COMMAND...: polls the condition, at most SECONDS long.
wait_for() {
  local limit=$(($1 * 20))
  shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}

listening() { [[ $(ss -Hltn "sport = :$port" 2>/dev/null) == *LISTEN* ]]; }
log_count() { grep -cF -- "$1" "$log" 2>/dev/null || true; }

# handshake: a full TLS handshake with s_client; prints its summary.
handshake() {
  timeout 10 openssl s_client -connect "127.0.0.1:$port" -brief </dev/null 2>&1
}
expect_handshake() {
  local out
  out=$(handshake)
  grep -q "CONNECTION ESTABLISHED" <<<"$out" || fail "$1: no handshake: $out"
}

# peer MODE: one hostile or idle client, written in Python for exact bytes.
#   close    connect and close at once
#   garbage  plain text in place of a ClientHello
#   half     a handshake record header and part of its body, then close: a
#            peer gone mid-handshake, quiet like a plain close
#   huge     a record header announcing 65535 bytes, then 20000 bytes
#   stall    connect and send nothing; keeps the connection until its input ends
# close and half end before the transport time-out could pass.
cat >"$work/peer.py" <<'EOF'
import socket, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
if mode == "garbage":
    s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n" * 4)
elif mode == "half":
    s.sendall(b"\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + b"\x11" * 20)
elif mode == "huge":
    s.sendall(b"\x16\x03\x01\xff\xff" + b"\x00" * 20000)
elif mode == "stall":
    print("connected", flush=True)
    sys.stdin.read()  # until the test closes our input
if mode in ("garbage", "huge"):
    try:  # read the alert before closing
        s.settimeout(5)
        s.recv(4096)
    except OSError:
        pass
s.close()
EOF
peer() { python3 "$work/peer.py" "$port" "$1"; }

case_dir=$work/host
mkdir -p "$case_dir/log" "$case_dir/data"
: >"$case_dir/c.conf"
log=$case_dir/log/Tolvasen.log
start_host() {
  HOME=$case_dir ORVANTA_DATADIR=$case_dir/data "$connector" -hostMode -noDaemonMode \
    -debugMode 9 -configFile "$case_dir/c.conf" -logDir "$case_dir/log" \
    -dataDir "$case_dir/data" "$@" >"$case_dir/out" 2>"$case_dir/err" &
  pid=$!
  pids+=("$pid")
}

# --- a host-mode connector accepts TLS tunnels ------------------------------------
start_host -transportTimeout 2000
wait_for 20 listening || fail "the connector did not listen on 127.0.0.1:$port"
[ "$(stat -c %a "$case_dir/data/keys.pem" 2>/dev/null)" = 600 ] ||
  fail "keys.pem was not generated with mode 0600"
grep -q "BEGIN CERTIFICATE" "$case_dir/data/root.pem" 2>/dev/null ||
  fail "the generated certificate was not appended to root.pem"
grep -qF "127.0.0.1:$port" <<<"$(ss -Hltn)" || fail "the transport socket is not bound to 127.0.0.1"
expect_handshake "first client"
wait_for 10 test "$(log_count 'SSL_Accept() good, initializing service table')" -ge 1 ||
  fail "no tunnel thread reported its handshake"

# --- a silent client does not hold up the next one -----------------------------------
coproc STALL { peer stall; }
read -r -t 10 line <&"${STALL[0]}" || fail "stalling client did not connect"
good_before=$(log_count 'SSL_Accept() good')
expect_handshake "client behind a stalled one"
wait_for 10 test "$(log_count 'SSL_Accept() good')" -gt "$good_before" ||
  fail "the tunnel after a stalled client did not start"
# Served while the stalled handshake still waits: its time-out is not logged yet.
[ "$(log_count 'SSL_get_error=2')" = 0 ] ||
  fail "the next client was served only after the stalled one timed out"
# The transport time-out abandons the stalled handshake.
wait_for 15 grep -qF "Error -1320:processConnections:Failed ssl connection setup and hand-shake (SSL_accept) due to SSL_get_error=2." "$log" ||
  fail "the stalled handshake was not abandoned after the transport time-out"

# --- hostile peers: each refused, and the loop keeps serving ----------------------
for mode in close garbage half huge; do
  errors_before=$(log_count 'Error -1320:processConnections:')
  quiet_before=$(log_count 'Message 1305:processConnections:')
  peer "$mode"
  case $mode in
  close | half)
    wait_for 10 test "$(log_count 'Message 1305:processConnections:')" -gt "$quiet_before" ||
      fail "$mode: no 1305 message at debug level 9"
    ;;
  *)
    wait_for 10 test "$(log_count 'Error -1320:processConnections:')" -gt "$errors_before" ||
      fail "$mode: no -1320 entry"
    ;;
  esac
  expect_handshake "client after a '$mode' peer"
  kill -0 "$pid" 2>/dev/null || fail "$mode: the connector ended"
done
[ "$(log_count 'Error -1320:processConnections:Failed ssl connection setup and hand-shake (SSL_accept) due to')" -ge 2 ] ||
  fail "the -1320 entries lack their text"
grep -q "Error -1320" <<<"$(grep -A3 'unexpected eof' "$log")" &&
  fail "a peer closing early was logged as an error"
exec {STALL[1]}>&-

# --- a second listener on the same port fails at start --------------------------------
second=$work/second
mkdir -p "$second/log" "$second/data"
: >"$second/c.conf"
HOME=$second ORVANTA_DATADIR=$second/data timeout 30 "$connector" -hostMode -noDaemonMode \
  -configFile "$second/c.conf" -logDir "$second/log" >/dev/null 2>&1
status=$?
[ "$status" = $(((-1202) & 255)) ] || fail "second listener: status $status, expected -1202"
grep -q "Error -1202:endToEndListen:Orvanta Tolvasen Connector could not bind() socket to interface 127.0.0.1 on port $port, error number 98 (0x62) occurred \[Address already in use\].  Likely the connector is already listening on this port." "$second/log/Tolvasen.log" ||
  fail "second listener: no -1202 entry with its text"

# --- SIGHUP reloads and the accept loop goes on; SIGTERM ends the process ------------
kill -HUP "$pid"
expect_handshake "client after SIGHUP"
kill -0 "$pid" 2>/dev/null || fail "SIGHUP ended the connector"
kill -TERM "$pid"
wait_for 20 bash -c "! kill -0 $pid 2>/dev/null" || fail "SIGTERM did not end the connector"
wait "$pid"
status=$?
[ "$status" = $(((-1486) & 255)) ] || fail "SIGTERM: status $status, expected -1486"
grep -q "Error -1486:SigCatch:Program exiting. Signal received = 15" "$log" ||
  fail "SIGTERM: no -1486 entry"
grep -q "Orvanta Tolvasen Connector shutting down." "$log" ||
  fail "SIGTERM: the shutdown sequence did not run"
listening && fail "the transport socket outlived the connector"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s); log of the host connector:"
  tail -n 80 "$log"
  exit 1
fi
echo "all listening transport checks passed"
