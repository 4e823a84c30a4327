#!/usr/bin/env bash
# Start-up, command line, signals and the exit line, driven through the real
# connector binary: startup_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source_dir=$2
# A namespace of its own, also inside a test run's (see tl_enter_netns).
if [ "${CONNECTOR_NETNS_OWNER:-}" != "$$" ]; then
  exec env CONNECTOR_IN_NETNS= CONNECTOR_NETNS_OWNER=$$ bash "$source_dir/scripts/in_netns.sh" bash "$0" "$@"
fi

connector=$build/connector/connector
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  fi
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

# A fresh case directory with an empty configuration file.
new_case() {
  case_dir=$work/$1
  mkdir -p "$case_dir/log" "$case_dir/data"
  : >"$case_dir/c.conf"
  common=(-configFile "$case_dir/c.conf" -logDir "$case_dir/log" -dataDir "$case_dir/data")
}

# run_case ARGS...: runs the connector of the current case to its end; sets
# out, err and status.
run_case() {
  HOME=$case_dir timeout 20 "$connector" "$@" >"$case_dir/out" 2>"$case_dir/err"
  status=$?
  out=$(cat "$case_dir/out")
  err=$(cat "$case_dir/err")
}

log_has_line() { grep -qxF -- "$2" "$1"; }
count_lines() { grep -cxF -- "$2" "$1" 2>/dev/null || true; }

# --- version and usage --------------------------------------------------------
expected_usage=$(
  cat <<'EOF'
-hostMode                   Run the connector in Orvanta Unattended Kestil (default).
-remoteMode                 Run the connector in Orvanta Manager Remote.
-dataDir <dir_path>         Specify the data file directory (log, certs...).
-randomFile <file_path>         Specify the random.dat seed file path.
-keyFile <file_path>           Specify the keys.pem private key and cert file path.
-caFile <file_path>         Specify the root.pem trusted CA list file path.
-caPath <dir_path>         Specify the CA trusted certificate directory path.
-transportPort <port_num>   Set the ssl/tls/tunnel connection/listen port.
-transportHost <host_name>  Set the ssl/tls/tunnel connection/listen host/interface.
-encryptTunnel <0/1>        Enable (default) or disable encryption of tunnel data.
-compressTunnel <0/1>       Enable (default) or disable compression of tunnel data.
-logDir <file_path>        Specify the orvanta.log log directory path.
-cipherList <cipher_list>   Specify the openssl acceptable cipher list.
-commandSvcPort <port_num>  Specify the Orvanta command service protocol port.
-rfbSvcPort <port_num>      Specify the RFB/VNC service protocol port.
-silent <0/1>               Specify that the connector work without interacting with the user.
-debugMode <0/1>               Specify that the connector output extra debugging info to the log file.
-help                       Display this help/usage listing.
-usage                      Display this usage/help listing.
EOF
)

# The words end the run in the first pass, before the log or any
# configuration file exists, wherever they stand and even as another
# option's value.
for args in "-version" "/VERSION" "-transportHost version" "-bogus -configFile /nonexistent -version"; do
  new_case version
  # shellcheck disable=SC2086
  run_case $args
  check_eq "version status ($args)" 0 "$status"
  check_eq "version line ($args)" "7.0.00" "$out"
  [ -e "$case_dir/log/Tolvasen.log" ] && fail "version ($args) opened the log"
done
for word in -help -usage /Help "-transportHost help"; do
  new_case usage
  # shellcheck disable=SC2086
  run_case $word
  check_eq "usage status ($word)" 0 "$status"
  check_eq "usage listing ($word)" "$expected_usage" "$err"
  check_eq "usage stdout ($word)" "" "$out"
done

# --- unknown words --------------------------------------------------------------
new_case unknown
run_case "${common[@]}" -bogusWord
check_eq "unknown word status" 129 "$status"
check_eq "unknown word exit line" "exit:invalid_parameter -1407" "$out"
log=$case_dir/log/Tolvasen.log
log_has_line "$log" "Error -1407:parseArgs:Unknown command line parameter: bogusWord" ||
  fail "unknown word: no -1407 entry"
log_has_line "$log" "Error -1407:parseArgs:unrecoverable error" ||
  fail "unknown word: no unrecoverable error entry"
grep -qx "From program:  Orvanta Tolvasen Connector ([0-9]*)" "$log" ||
  fail "unknown word: entry names another program"
grep -q "^Message added on : " "$log" || fail "unknown word: entry without its time line"

# Two dashes leave one, which matches nothing; the text names what is left.
new_case twodash
run_case "${common[@]}" --hostMode
check_eq "two dashes status" 129 "$status"
log_has_line "$case_dir/log/Tolvasen.log" \
  "Error -1407:parseArgs:Unknown command line parameter: -hostMode" ||
  fail "two dashes: wrong text"

# With debugMode on, the text gives the index and the whole command line.
new_case longtext
run_case "${common[@]}" -debugMode 1 -bogus
check_eq "long text status" 129 "$status"
log=$case_dir/log/Tolvasen.log
log_has_line "$log" "argc=10 index=9 argv[index]=-bogus" || fail "long text: no index line"
log_has_line "$log" " $connector ${common[*]} -debugMode 1 -bogus" ||
  fail "long text: no command line"

# A value word that stands last has no value: refused like an unknown word.
new_case lastvalue
run_case "${common[@]}" -transportTimeout
check_eq "value word last status" 129 "$status"
check_eq "value word last exit line" "exit:invalid_parameter -1407" "$out"
log_has_line "$case_dir/log/Tolvasen.log" \
  "Error -1407:parseArgs:Missing value for command line parameter: transportTimeout" ||
  fail "value word last: no entry"

# A per-machine run prints no exit line.
new_case permachine
run_case "${common[@]}" -perMachine -bogus
check_eq "per-machine status" 129 "$status"
check_eq "per-machine exit line" "" "$out"

# The log on standard error.
new_case stderrlog
run_case -configFile "$work/stderrlog/c.conf" -logDir - -bogus
check_eq "stderr log status" 129 "$status"
grep -qxF "Error -1407:parseArgs:Unknown command line parameter: bogus" <<<"$err" ||
  fail "stderr log: entry not on stderr"
[ -e "$case_dir/log/Tolvasen.log" ] && fail "stderr log: a log file was opened"

# --- the configuration file ------------------------------------------------------
new_case noconfig
run_case -configFile "$work/none/missing.conf" -logDir "$work/noconfig/log"
check_eq "missing configuration status" 112 "$status"
check_eq "missing configuration exit line" "exit:invalid_configuration -1424" "$out"
# The file is checked before the second pass: -1424 wins over -1407.
new_case noconfig2
run_case -configFile "$work/none/missing.conf" -logDir "$work/noconfig2/log" -bogus
check_eq "missing configuration before unknown word" 112 "$status"
log_has_line "$work/noconfig/log/Tolvasen.log" \
  "Error -10016:initConfigHandler:Unable to open/load configuration file! ($work/none/missing.conf: No such file or directory)" ||
  fail "missing configuration: the entry does not name the file"
# A directory is not a configuration file.
new_case confdir
run_case -configFile "$case_dir/data" -logDir "$case_dir/log" -dataDir "$case_dir/data"
check_eq "configuration directory status" 112 "$status"
check_eq "configuration directory exit line" "exit:invalid_configuration -1424" "$out"
log_has_line "$case_dir/log/Tolvasen.log" \
  "Error -10016:initConfigHandler:Unable to open/load configuration file! ($case_dir/data: Is a directory)" ||
  fail "configuration directory: not refused with its path"

# A data directory that cannot be written is named, with the cause, rather
# than taken for another instance (a read-only mount, in a mount namespace of
# its own).
new_case readonly
if unshare --mount true 2>/dev/null; then
  HOME=$case_dir timeout 20 unshare --mount bash -c '
    mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 99
    shift
    exec "$@"' ro "$case_dir/data" "$connector" "${common[@]}" -hostMode -noDaemonMode \
    >"$case_dir/out" 2>"$case_dir/err"
  check_eq "read-only data directory status" 111 "$?"
  log_has_line "$case_dir/log/Tolvasen.log" \
    "Error -1425:main:Orvanta Tolvasen Connector could not initialize stream IPC messsaging: its data directory $case_dir/data cannot be written (Read-only file system)." ||
    fail "read-only data directory: no entry naming it: $(grep -A0 1425 "$case_dir/log/Tolvasen.log")"
else
  echo "read-only data directory: no mount namespace here, case skipped"
fi

# --- signals --------------------------------------------------------------------
# start_connector NAME ARGS...: a running connector in the background (pid),
# returned once it has blocked the signals that its signal thread takes.
start_connector() {
  new_case "$1"
  shift
  HOME=$case_dir "$connector" "${common[@]}" "$@" >"$case_dir/out" 2>"$case_dir/err" &
  pid=$!
  wait_for 10 signals_blocked "$pid" || fail "$case_dir: connector did not start"
}
# Whether SIGHUP, SIGINT and SIGTERM are blocked in the process's main thread.
signals_blocked() {
  local mask
  mask=$(awk '/^SigBlk:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask & 0x4003) == 0x4003))
}
# finish: waits (bounded) for the connector to end; sets status and out.
finish() {
  if ! wait_for 10 bash -c "! kill -0 $pid 2>/dev/null"; then
    fail "$case_dir: connector did not end"
    kill -KILL "$pid"
  fi
  wait "$pid"
  status=$?
  out=$(cat "$case_dir/out")
}
signal_entries() { count_lines "$case_dir/log/Tolvasen.log" "Error -1486:SigCatch:$1"; }

# A per-user remote connector opens its tunnel at once. Give it a peer that
# accepts and never answers, so it sits in its handshake while the signals come.
silent_port_file=$work/silent.port
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
end = time.monotonic() + 300
while time.monotonic() < end:
    s.settimeout(1)
    try:
        held.append(s.accept()[0])
    except OSError:
        pass
' "$silent_port_file" &
silent_pid=$!
trap 'kill $silent_pid 2>/dev/null; rm -rf "$work"' EXIT
wait_for 10 test -s "$silent_port_file" || fail "silent peer did not start"
remote_peer=(-transportHost 127.0.0.1 -transportPort "$(cat "$silent_port_file")")

# Per-user remote connector: hang-up, interrupt and quit end it.
for sig in INT HUP QUIT; do
  start_connector "sig$sig" "${remote_peer[@]}"
  kill -"$sig" "$pid"
  finish
  check_eq "SIG$sig status" 50 "$status"
  check_eq "SIG$sig exit line" "exit:signal_exit -1486" "$out"
  num=$(kill -l "$sig")
  check_eq "SIG$sig entry" 1 "$(signal_entries "Program exiting. Signal received = $num")"
done

# SIGPIPE leaves one entry each time and the process goes on; so does a
# user-sent SIGFPE, which leaves none.
start_connector sigpipe "${remote_peer[@]}"
kill -FPE "$pid"
for n in 1 2; do
  kill -PIPE "$pid"
  wait_for 10 bash -c "[ \"\$(grep -cxF 'Error -1486:SigCatch:SIGPIPE received, number = 13' '$case_dir/log/Tolvasen.log')\" = $n ]" ||
    fail "SIGPIPE $n: no entry"
done
kill -0 "$pid" 2>/dev/null || fail "SIGPIPE ended the connector"
kill -TERM "$pid"
finish
check_eq "SIGTERM after SIGPIPE status" 50 "$status"
check_eq "SIGTERM exit line" "exit:signal_exit -1486" "$out"
check_eq "SIGPIPE entries" 2 "$(signal_entries "SIGPIPE received, number = 13")"
check_eq "SIGFPE entries" 0 "$(signal_entries "Program exiting. Signal received = 8")"

# SIGPWR: status 1 at once, no exit line.
start_connector sigpwr "${remote_peer[@]}"
kill -PWR "$pid"
finish
check_eq "SIGPWR status" 1 "$status"
check_eq "SIGPWR exit line" "" "$out"
check_eq "SIGPWR entry" 1 "$(signal_entries "Program exiting. Signal received = 30")"

# A host connector in the foreground ignores interrupt and quit; terminate
# ends it, without an exit line (per machine).
start_connector hostsig -hostMode -noDaemonMode
kill -INT "$pid"
kill -QUIT "$pid"
kill -PIPE "$pid"
wait_for 10 bash -c "grep -qxF 'Error -1486:SigCatch:SIGPIPE received, number = 13' '$case_dir/log/Tolvasen.log'" ||
  fail "host: no SIGPIPE entry"
kill -0 "$pid" 2>/dev/null || fail "host: SIGINT or SIGQUIT ended it"
kill -TERM "$pid"
finish
check_eq "host SIGTERM status" 50 "$status"
check_eq "host exit line" "" "$out"
check_eq "host SIGTERM entry" 1 "$(signal_entries "Program exiting. Signal received = 15")"

# A second listening host instance on the same data directory fails at the
# single-instance lock; the first keeps running and frees the lock at its end.
start_connector first -hostMode -noDaemonMode
first_pid=$pid
first_dir=$case_dir
lock=$first_dir/data/.OrvantaRCConnector_ctrl.lock
wait_for 10 test -e "$lock" || fail "first host: no lock file"
mkdir -p "$first_dir/log2"
HOME=$first_dir "$connector" "${common[@]}" -logDir "$first_dir/log2" -hostMode -noDaemonMode \
  >"$first_dir/out2" 2>&1
check_eq "second host status" 111 "$?"
log_has_line "$first_dir/log2/Tolvasen.log" \
  "Error -1425:main:Orvanta Tolvasen Connector could not initialize stream IPC messsaging.  Likely another instance is already running." ||
  fail "second host: no -1425 entry"
# The same as a daemon: the shell sees the refusal, not a success.
mkdir -p "$first_dir/log3"
HOME=$first_dir "$connector" "${common[@]}" -logDir "$first_dir/log3" -hostMode >/dev/null 2>&1
check_eq "second daemonized host status" 111 "$?"
kill -0 "$first_pid" 2>/dev/null || fail "first host ended with the second"
kill -TERM "$first_pid"
finish
check_eq "first host status" 50 "$status"
[ -e "$lock" ] && fail "first host left its lock file"

# A daemonized host start that succeeds reports 0 once the lock is taken.
new_case daemon
HOME=$case_dir timeout 20 "$connector" "${common[@]}" -hostMode >/dev/null 2>&1
check_eq "daemonized host status" 0 "$?"
lock=$case_dir/data/.OrvantaRCConnector_ctrl.lock
[ -e "$lock" ] || fail "daemonized host: no lock file when the start returned"
daemon_pid=""
for proc in /proc/[0-9]*; do
  if [[ $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) == *"$case_dir/c.conf"* ]]; then
    daemon_pid=${proc#/proc/}
  fi
done
if [ -n "$daemon_pid" ]; then
  kill -TERM "$daemon_pid"
  wait_for 10 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "daemon did not end"
  [ -e "$lock" ] && fail "daemon left its lock file"
else
  fail "daemonized host: no daemon process"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all start-up checks passed"
