# ftp_test.sh BUILD_DIR SOURCE_DIR: FTP through the tunnel. A private vsftpd
# (anonymous, with its own passive port range) stands behind the host
# connector's FTP control service; curl talks to the remote connector's FTP
# control listener. In passive mode a 20 MiB file goes down and up
# byte-exact, and the 227 reply that curl sees names the remote connector's
# own FTP data listener, never a port of the server's range. In active mode
# the control connection goes through the tunnel and the server connects to
# curl's own data port directly; the same file goes down and up.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" /usr/sbin/vsftpd curl
id ftp >/dev/null 2>&1 || tl_skip "no ftp account for vsftpd's anonymous user"

# ---- vsftpd: anonymous downloads from its root, uploads into up/.
ftp_root=$TL_TMP/ftproot
mkdir -p "$ftp_root/up" /var/run/vsftpd/empty
chmod 555 "$ftp_root"
chmod 777 "$ftp_root/up"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$TL_TMP/big.bin"
cp "$TL_TMP/big.bin" "$ftp_root/big.bin"
chmod 644 "$ftp_root/big.bin"
for attempt in 1 2 3; do
  tl_free_port
  FTP_PORT=$TL_PORT
  tl_free_port
  PASV_MIN=$TL_PORT
  PASV_MAX=$((PASV_MIN + 9))
  cat >"$TL_TMP/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$FTP_PORT
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=NO
anon_root=$ftp_root
anon_umask=022
no_anon_password=YES
pasv_enable=YES
pasv_min_port=$PASV_MIN
pasv_max_port=$PASV_MAX
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
vsftpd_log_file=$TL_TMP/vsftpd-transfers.log
secure_chroot_dir=/var/run/vsftpd/empty
CONF
  tl_spawn vsftpd /usr/sbin/vsftpd "$TL_TMP/vsftpd.conf"
  VSFTPD_PID=$TL_PID
  tl_wait_port "$FTP_PORT" "$VSFTPD_PID" && break
  tl_stop "$VSFTPD_PID"
  VSFTPD_PID=""
done
[ -n "${VSFTPD_PID:-}" ] || tl_fail "vsftpd did not start"

# ---- the connectors: the host's FTP control service is vsftpd.
tl_free_port
remote_ftp=$TL_PORT
tl_free_port
remote_data=$TL_PORT
CONN_HOST_EXTRA=(-ftpCtlSvcPort "$FTP_PORT")
CONN_REMOTE_EXTRA=(-ftpCtlSvcPort "$remote_ftp" -ftpDataSvcPort "$remote_data")
tl_start_connectors "$FTP_PORT" || tl_fail "$CONN_WHY"
line=$(grep -m1 '^ftpCtlSvc: ' "$TL_TMP/connector-remote.log")
FTP_LISTEN=${line#ftpCtlSvc: }
line=$(grep -m1 '^ftpDataSvc: ' "$TL_TMP/connector-remote.log")
DATA_LISTEN=${line#ftpDataSvc: }
[ -n "$FTP_LISTEN" ] && [ -n "$DATA_LISTEN" ] || tl_fail "the remote named no FTP ports"
echo "vsftpd on $FTP_PORT (passive $PASV_MIN-$PASV_MAX); remote FTP $FTP_LISTEN, data $DATA_LISTEN"

url=ftp://127.0.0.1:$FTP_LISTEN
curl_ftp() { curl --silent --show-error --max-time 120 --user anonymous: "$@"; }

# check_227 LOG: every 227 reply curl saw names the remote's data listener.
check_227() {
  local log=$1 reply numbers p1 p2 port seen=0
  while IFS= read -r reply; do
    seen=1
    numbers=$(sed -n 's/.*(\([0-9,]*\)).*/\1/p' <<<"$reply")
    IFS=, read -r _ _ _ _ p1 p2 <<<"$numbers"
    port=$((p1 * 256 + p2))
    echo "curl saw: ${reply%$'\r'} -> port $port"
    [ "$port" = "$DATA_LISTEN" ] || tl_fail "227 names port $port, not the remote's data listener $DATA_LISTEN"
    if [ "$port" -ge "$PASV_MIN" ] && [ "$port" -le "$PASV_MAX" ]; then
      tl_fail "227 names the server's own passive port $port"
    fi
  done < <(grep -a '^< 227' "$log")
  [ "$seen" = 1 ] || tl_fail "curl saw no 227 reply"
}

echo "== passive, down"
curl_ftp --disable-epsv -v "$url/big.bin" -o "$TL_TMP/down.bin" 2>"$TL_TMP/curl-pasv-down.log" ||
  { cat "$TL_TMP/curl-pasv-down.log" >&2; tl_fail "passive download"; }
cmp "$TL_TMP/big.bin" "$TL_TMP/down.bin" || tl_fail "passive download differs"
check_227 "$TL_TMP/curl-pasv-down.log"

echo "== passive, up"
curl_ftp --disable-epsv -v -T "$TL_TMP/big.bin" "$url/up/pasv.bin" 2>"$TL_TMP/curl-pasv-up.log" ||
  { cat "$TL_TMP/curl-pasv-up.log" >&2; tl_fail "passive upload"; }
cmp "$TL_TMP/big.bin" "$ftp_root/up/pasv.bin" || tl_fail "passive upload differs"
check_227 "$TL_TMP/curl-pasv-up.log"

echo "== active, down and up"
curl_ftp --disable-eprt -P 127.0.0.1 "$url/big.bin" -o "$TL_TMP/down-active.bin" ||
  tl_fail "active download"
cmp "$TL_TMP/big.bin" "$TL_TMP/down-active.bin" || tl_fail "active download differs"
curl_ftp --disable-eprt -P 127.0.0.1 -T "$TL_TMP/big.bin" "$url/up/active.bin" ||
  tl_fail "active upload"
cmp "$TL_TMP/big.bin" "$ftp_root/up/active.bin" || tl_fail "active upload differs"

tl_stop_connectors
echo "ftp: all checks passed"
