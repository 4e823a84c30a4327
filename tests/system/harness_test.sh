# harness_test.sh BUILD_DIR SOURCE_DIR: proves the system-test helpers. A
# private sshd carries a 1 MiB file there and back through `ssh -L`, byte-exact;
# an echo server is reached through dante (SOCKS5) and tinyproxy (HTTP CONNECT
# with Basic authentication), and both proxies refuse what they should; the
# traffic tool notices a peer that does not echo; the exit trap stops what a
# script started.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_TOOL" /usr/sbin/sshd ssh ssh-keygen danted tinyproxy cmp ss setsid

# expect_fail TEXT COMMAND...: COMMAND must fail and say TEXT on stderr.
expect_fail() {
  local want=$1 out
  shift
  if out=$("$@" 2>&1); then
    tl_fail "succeeded but should not: $*"
  fi
  [[ $out == *"$want"* ]] || tl_fail "expected '$want' from: $*; got: $out"
}

echo "== ssh through ssh -L, 1 MiB there and back"
tl_start_sshd
tl_start_ssh_forward "$SSHD_PORT"
head -c 1048576 /dev/urandom >"$TL_TMP/one.bin"
tl_ssh "$FORWARD_PORT" "cat > '$TL_TMP/there.bin'" <"$TL_TMP/one.bin" ||
  tl_fail "ssh through the forward could not write"
tl_ssh "$FORWARD_PORT" "cat '$TL_TMP/there.bin'" >"$TL_TMP/back.bin" ||
  tl_fail "ssh through the forward could not read"
cmp "$TL_TMP/one.bin" "$TL_TMP/there.bin" || tl_fail "the copy there differs"
cmp "$TL_TMP/one.bin" "$TL_TMP/back.bin" || tl_fail "the copy back differs"
# sshd saw three logins: the forward's own and the two copies inside it.
[ "$(grep -c 'Accepted publickey' "$TL_TMP/sshd.log")" -ge 3 ] ||
  tl_fail "sshd did not log the forward's and the two copies' logins"

echo "== the traffic tool through ssh -L"
tl_start_echo
tl_start_ssh_forward "$ECHO_PORT"
"$TL_TOOL" bulk --port "$FORWARD_PORT" --mib 8 --max-seconds 60 || tl_fail "bulk through ssh -L"
"$TL_TOOL" rtt --port "$FORWARD_PORT" --count 200 --max-seconds 60 || tl_fail "rtt through ssh -L"

echo "== echo through dante (SOCKS5)"
tl_start_danted "$ECHO_PORT"
"$TL_TOOL" rtt --socks5 "$DANTED_PORT" --port "$ECHO_PORT" --count 200 --max-seconds 30 ||
  tl_fail "rtt through dante"
"$TL_TOOL" bulk --socks5 "$DANTED_PORT" --port "$ECHO_PORT" --mib 4 --max-seconds 30 ||
  tl_fail "bulk through dante"
# Only the echo port is allowed: dante answers "not allowed by ruleset" (2).
expect_fail "socks5 connect refused (reply 2)" \
  "$TL_TOOL" rtt --socks5 "$DANTED_PORT" --port "$SSHD_PORT" --count 1 --max-seconds 10

echo "== echo through tinyproxy (HTTP CONNECT, Basic)"
tl_start_tinyproxy "$ECHO_PORT" alice s3cret
"$TL_TOOL" rtt --http-proxy "$TINYPROXY_PORT" --proxy-auth alice:s3cret --port "$ECHO_PORT" \
  --count 200 --max-seconds 30 || tl_fail "rtt through tinyproxy"
"$TL_TOOL" bulk --http-proxy "$TINYPROXY_PORT" --proxy-auth alice:s3cret --port "$ECHO_PORT" \
  --mib 4 --max-seconds 30 || tl_fail "bulk through tinyproxy"
expect_fail "407" \
  "$TL_TOOL" rtt --http-proxy "$TINYPROXY_PORT" --port "$ECHO_PORT" --count 1 --max-seconds 10
expect_fail "401" "$TL_TOOL" rtt --http-proxy "$TINYPROXY_PORT" --proxy-auth alice:wrong \
  --port "$ECHO_PORT" --count 1 --max-seconds 10
expect_fail "403" "$TL_TOOL" rtt --http-proxy "$TINYPROXY_PORT" --proxy-auth alice:s3cret \
  --port "$SSHD_PORT" --count 1 --max-seconds 10

echo "== the traffic tool refuses what is not an echo"
# sshd greets with its banner instead of echoing: the first round trip differs.
expect_fail "differs" "$TL_TOOL" rtt --port "$SSHD_PORT" --count 3 --size 8 --max-seconds 10

echo "== the exit trap stops what a script started"
cat >"$TL_TMP/child.sh" <<'EOF'
. "$1/tests/system/lib.sh"
tl_init "$2" "$1"
tl_start_echo
tl_start_danted "$ECHO_PORT"
echo "$ECHO_PID $DANTED_PID $TL_TMP"
EOF
bash "$TL_TMP/child.sh" "$TL_SRC" "$TL_BUILD" >"$TL_TMP/child.out" ||
  tl_fail "the child script failed"
read -r echo_pid danted_pid child_tmp <"$TL_TMP/child.out"
[ -n "${child_tmp:-}" ] || tl_fail "the child script did not start its servers"
for pid in "$echo_pid" "$danted_pid"; do
  ! tl_alive "$pid" || tl_fail "process $pid outlived its script"
  ! tl_group_alive "$pid" || tl_fail "the process group of $pid outlived its script"
done
[ ! -e "$child_tmp" ] || tl_fail "the child's temporary directory outlived it"

echo "harness: all checks passed"
