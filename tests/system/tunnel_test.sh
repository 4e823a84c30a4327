# tunnel_test.sh BUILD_DIR SOURCE_DIR: a support session end to end. A host
# connector in front of a private sshd and a remote connector open one tunnel,
# directly, through dante (SOCKS5) and through tinyproxy (HTTP CONNECT with
# Basic authentication); the stand-ins open the session. In each case ssh
# through the tunnel copies 1 MiB there and back byte-exact, and in the direct
# case the traffic tool also carries bulk data and 64 circuits at once through
# it. Stopping the host ends the tunnel, and the remote connector ends with an
# exit line.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" "$TL_TOOL" /usr/sbin/sshd ssh ssh-keygen danted tinyproxy

tl_start_sshd
tl_start_echo
# One tunnel port for every session, so that the proxies can allow just it.
tl_free_port
CONN_TRANSPORT_PORT_FIXED=$TL_PORT
head -c 1048576 /dev/urandom >"$TL_TMP/one.bin"

# session NAME: one session with the current CONN_REMOTE_EXTRA; ssh copies the
# file there and back through it.
session() {
  local name=$1
  echo "== $name"
  tl_start_connectors "$SSHD_PORT" || tl_fail "$name: $CONN_WHY"
  rm -f "$TL_TMP/there.bin"
  tl_ssh "$CONN_REMOTE_PORT" "cat > '$TL_TMP/there.bin'" <"$TL_TMP/one.bin" ||
    tl_fail "$name: ssh through the tunnel could not write"
  tl_ssh "$CONN_REMOTE_PORT" "cat '$TL_TMP/there.bin'" >"$TL_TMP/back.bin" ||
    tl_fail "$name: ssh through the tunnel could not read"
  cmp "$TL_TMP/one.bin" "$TL_TMP/there.bin" || tl_fail "$name: the copy there differs"
  cmp "$TL_TMP/one.bin" "$TL_TMP/back.bin" || tl_fail "$name: the copy back differs"
}

# finish NAME: stops the host; the remote must end by itself with an exit line.
finish() {
  local name=$1
  tl_stop_connectors
  [[ $CONN_REMOTE_EXIT_LINE == exit:* ]] || tl_fail "$name: the remote connector printed no exit line"
  echo "$name: remote connector: $CONN_REMOTE_EXIT_LINE"
}

CONN_REMOTE_EXTRA=()
session direct
finish direct

# The traffic tool needs the SSH service pointed at the echo server instead.
echo "== direct, traffic tool"
tl_start_connectors "$ECHO_PORT" || tl_fail "direct, traffic tool: $CONN_WHY"
"$TL_TOOL" bulk --port "$CONN_REMOTE_PORT" --mib 32 --max-seconds 120 || tl_fail "bulk up"
"$TL_TOOL" bulk --port "$CONN_REMOTE_PORT" --mib 32 --down --max-seconds 120 || tl_fail "bulk down"
"$TL_TOOL" load --port "$CONN_REMOTE_PORT" --count 200 --max-seconds 120 || tl_fail "rtt under load"
"$TL_TOOL" many --port "$CONN_REMOTE_PORT" --conns 64 --mib-each 1 --max-seconds 120 ||
  tl_fail "64 circuits at once"
finish "direct, traffic tool"

tl_start_danted "$CONN_TRANSPORT_PORT_FIXED"
CONN_REMOTE_EXTRA=(-socksMode 2 -socksHost 127.0.0.1 -socksPort "$DANTED_PORT")
session "through dante"
finish "through dante"

tl_start_tinyproxy "$CONN_TRANSPORT_PORT_FIXED" alice s3cret
CONN_REMOTE_EXTRA=(-hProxyMode 2 -hProxyHost 127.0.0.1 -hProxyPort "$TINYPROXY_PORT"
  -hProxyUser alice -hProxyPwd s3cret)
session "through tinyproxy"
finish "through tinyproxy"

echo "tunnel: all checks passed"
