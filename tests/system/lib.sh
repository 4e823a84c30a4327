# tests/system/lib.sh: shell helpers for the system tests, the system benchmark
# and the demo. Source it, call tl_enter_netns SOURCE_DIR "$@", then
# tl_init BUILD_DIR SOURCE_DIR.
#
# Everything runs as child processes in one temporary directory ($TL_TMP),
# inside the private network namespace (tl_enter_netns re-runs the calling
# script there), on 127.0.0.1 and on ports found free at run time. Every server is
# started in a process group of its own and the exit trap stops each group it
# started, by id. Nothing here reads the system's sshd, dante, tinyproxy or
# stunnel configuration or starts a system service.
#
# Results come back in variables (TL_PID, SSHD_PORT, DANTED_PORT...), never
# through $(...), so that the bookkeeping stays in the calling shell.

TL_PIDS=()
CONN_REMOTE_EXTRA=()
CONN_HOST_EXTRA=()
CONN_CONTROLLER_EXTRA=()
TL_TMP=""
TL_PORTS=" "
TL_WAIT_SECONDS=${TL_WAIT_SECONDS:-15}
TL_BESIDE=()

tl_log() { printf '%s\n' "$*" >&2; }

# tl_skip TEXT: ends the script as skipped (ctest reads 77 as a skip).
tl_skip() {
  echo "skipped: $*"
  exit 77
}

# tl_fail TEXT: ends the script as failed, showing the logs of what it started
# and the error logs that connectors keep in their directories (why a
# connector ended shows only there).
tl_fail() {
  tl_log "FAIL: $*"
  if [ -n "$TL_TMP" ] && [ "${TL_QUIET_LOGS:-0}" != 1 ]; then
    local f
    for f in "$TL_TMP"/*.log "$TL_TMP"/*/Tolvasen.log; do
      [ -s "$f" ] || continue
      tl_log "---- ${f#"$TL_TMP"/} (last lines)"
      tail -n 15 "$f" >&2
    done
  fi
  exit 1
}

# tl_enter_netns SOURCE_DIR ARGS...: re-runs the calling script, with ARGS,
# inside a private network namespace of its own, also when the caller (a test
# run) already runs in one: scripts that run side by side then never meet on
# a port, such as one that a script keeps free between two of its sessions.
tl_enter_netns() {
  local src=$1
  shift
  if [ "${CONNECTOR_NETNS_OWNER:-}" != "$$" ]; then
    exec env CONNECTOR_IN_NETNS= CONNECTOR_NETNS_OWNER=$$ bash "$src/scripts/in_netns.sh" bash "$0" "$@"
  fi
}

# tl_init BUILD_DIR SOURCE_DIR: makes $TL_TMP and installs the clean-up trap.
# Refuses to run outside the private network namespace.
tl_init() {
  TL_BUILD=$(cd "$1" && pwd) || tl_fail "no build directory $1"
  TL_SRC=$(cd "$2" && pwd) || tl_fail "no source directory $2"
  [ "${CONNECTOR_IN_NETNS:-}" = 1 ] || tl_fail "run me inside scripts/in_netns.sh"
  TL_TOOL=$TL_BUILD/bench/traffic_tool
  TL_TMP=$(mktemp -d "${TMPDIR:-/tmp}/systest.XXXXXX")
  chmod 755 "$TL_TMP"
  trap tl_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# tl_need PROGRAM...: skips the script when a program is absent (a name is
# looked up on PATH, a path must be executable).
tl_need() {
  local p
  for p in "$@"; do
    if [[ $p == */* ]]; then
      [ -x "$p" ] || tl_skip "$p is absent"
    else
      command -v "$p" >/dev/null 2>&1 || tl_skip "$p is absent"
    fi
  done
}

# tl_need_session [MORE...]: tl_need of what a session of two connectors
# takes (the connector, TL_CONNECTOR when set, and the stand-ins), and of MORE.
tl_need_session() {
  tl_need "${TL_CONNECTOR:-$TL_BUILD/connector/connector}" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
    "$TL_BUILD/tests/$TL_MANAGER_STANDIN" "$@"
}

# tl_address_sanitized BINARY: true when BINARY was built with AddressSanitizer
# (the loader links it libasan). The loader's whole list is taken before it
# is looked at: a reader that stops at the first match would end the writer
# with SIGPIPE, and under pipefail the pipeline would count as false.
tl_address_sanitized() {
  local libraries
  libraries=$(ldd "$1" 2>/dev/null) || return 1
  [[ $libraries == *libasan* ]]
}

# tl_tree PID: TL_TREE := PID and every process below it. (A tree, not a
# process group: sshd gives each connection a session of its own.)
tl_tree() {
  local todo=("$1") p
  TL_TREE=()
  while [ ${#todo[@]} -gt 0 ]; do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    TL_TREE+=("$p")
    todo+=($(pgrep -P "$p" 2>/dev/null))
  done
}

# tl_alive PID...: true while one of them lives. Zombies do not count: a
# killed daemon's children may wait a while for a reaper.
tl_alive() {
  local p state
  for p in "$@"; do
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$p/stat" 2>/dev/null) || continue
    [ -n "$state" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# tl_group_alive PGID: true while a process of the group lives.
tl_group_alive() {
  tl_alive $(pgrep -g "$1" 2>/dev/null)
}

# tl_stop PID: ends PID, its process group and every process below it,
# politely, then firmly. TL_STATUS := PID's exit status.
tl_stop() {
  local pid=$1 i sig
  TL_STATUS=""
  tl_tree "$pid"
  local procs=("${TL_TREE[@]}" $(pgrep -g "$pid" 2>/dev/null))
  for sig in TERM KILL; do
    kill -"$sig" -- "-$pid" 2>/dev/null
    kill -"$sig" "${procs[@]}" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
      tl_alive "${procs[@]}" || break 2
      sleep 0.1
    done
  done
  tl_reap "$pid"
}

# tl_reap PID: TL_STATUS := the exit status of PID, which has ended; forgets
# it, so that nothing is ever sent to its id again (the id may be reused).
tl_reap() {
  local keep=() p
  wait "$1" 2>/dev/null
  TL_STATUS=$?
  for p in "${TL_PIDS[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  TL_PIDS=("${keep[@]}")
}

# tl_wait_exit PID SECONDS: waits up to SECONDS for PID to end by itself;
# TL_STATUS := its exit status. Returns 1 when it still runs.
tl_wait_exit() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 20; i++)); do
    if ! tl_alive "$pid"; then
      tl_reap "$pid"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

tl_cleanup() {
  while [ ${#TL_PIDS[@]} -gt 0 ]; do
    tl_stop "${TL_PIDS[0]}"
  done
  if [ -n "$TL_TMP" ] && [ "${TL_KEEP:-0}" != 1 ]; then
    rm -rf "$TL_TMP"
  fi
}

# tl_spawn NAME COMMAND...: starts COMMAND in a process group of its own, with
# stdout and stderr in $TL_TMP/NAME.log; TL_PID := its pid. The log is emptied
# before the start returns: what an earlier process of the same NAME wrote
# there is never read as the new one's.
tl_spawn() {
  local name=$1
  shift
  : >"$TL_TMP/$name.log"
  setsid "$@" >>"$TL_TMP/$name.log" 2>&1 </dev/null &
  TL_PID=$!
  TL_PIDS+=("$TL_PID")
}

# TL_IPC_PY: Python for a local stream IPC client, to put before a script's
# own lines: connect(PORT) opens a connection to 127.0.0.1:PORT; ident(SOCK,
# NAME) sends the ident of NAME and reads the daemon's.
TL_IPC_PY='
import socket, struct, sys, time
def ident(sock, name):
    body = struct.pack(">ii", 4242, 0) + name.encode() + b"\0" + b"127.0.0.1\0"
    sock.sendall(struct.pack(">Iiii", 2, len(body), -1, -1) + body)
    head = b""
    while len(head) < 16:
        head += sock.recv(16 - len(head))
    length = struct.unpack(">Iiii", head)[1]
    got = 0
    while got < length:
        got += len(sock.recv(length - got))
def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    return s
'

# tl_free_port: TL_PORT := a TCP port on 127.0.0.1 that nothing listens on or
# uses, and that this script has not handed out before. Ports come from below
# the kernel's ephemeral range, so outgoing connections never take them; a
# case run by tl_beside takes them from a slice of its own.
tl_free_port() {
  local low=${TL_PORT_LOW:-20000} high=${TL_PORT_HIGH:-32000} p i used
  used=$(ss -Htan 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }')
  for ((i = 0; i < 1000; i++)); do
    p=$((low + (RANDOM * 32768 + RANDOM) % (high - low)))
    [[ $TL_PORTS == *" $p "* ]] && continue
    grep -qx "$p" <<<"$used" && continue
    TL_PORTS+="$p "
    TL_PORT=$p
    return 0
  done
  tl_fail "no free port found"
}

# tl_wait_port PORT [PID] [SECONDS]: waits until something listens on
# 127.0.0.1:PORT. Fails when PID ends first or the bound passes.
tl_wait_port() {
  local port=$1 pid=${2:-} secs=${3:-$TL_WAIT_SECONDS} i
  for ((i = 0; i < secs * 20; i++)); do
    if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    sleep 0.05
  done
  return 1
}

# tl_wait_file FILE [SECONDS]: waits until FILE exists and is not empty.
tl_wait_file() {
  local f=$1 secs=${2:-$TL_WAIT_SECONDS} i
  for ((i = 0; i < secs * 20; i++)); do
    [ -s "$f" ] && return 0
    sleep 0.05
  done
  return 1
}

# tl_wait_closes_answered PORT...: waits until no client's connection to one
# of the remote connector's PORTs waits for the remote's end (FIN-WAIT): the
# end that asks for a close keeps its socket until the answer, so the host
# has then answered every close that the clients' ends asked for. Returns 1
# when the bound passes first.
tl_wait_closes_answered() {
  local filter="" port i
  for port in "$@"; do
    filter+="${filter:+ or }dport = :$port"
  done
  for ((i = 0; i < TL_WAIT_SECONDS * 20; i++)); do
    [ -z "$(ss -Htn state fin-wait-1 state fin-wait-2 "( $filter )" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

# tl_fd_count PID: prints how many descriptors PID holds now.
tl_fd_count() {
  ls "/proc/$1/fd" 2>/dev/null | wc -l
}

# tl_tree_vmhwm_kb PID: TL_KB := the sum of the peak resident sizes (VmHWM)
# of PID and every process below it, as they stand now.
tl_tree_vmhwm_kb() {
  local p kb total=0
  tl_tree "$1"
  for p in "${TL_TREE[@]}"; do
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  TL_KB=$total
}

# tl_shape_link MBIT PORT...: lo as a link of MTU 1500 without segmentation
# offload; what leaves or reaches one of PORTs goes through class 1:1 (towards
# the port) or 1:2 (from it) at MBIT Mbit/s each way, each with a 100-packet
# pfifo, as on a real link; the rest of lo is not shaped.
tl_shape_link() {
  local rate=$1 port
  shift
  ip link set lo mtu 1500 || tl_fail "ip link set lo mtu 1500"
  ip link set lo gso_max_segs 1 || tl_fail "ip link set lo gso_max_segs 1"
  tc qdisc replace dev lo root handle 1: htb || tl_fail "tc: no htb"
  tc class add dev lo parent 1: classid 1:1 htb rate "${rate}mbit" quantum 1514 &&
    tc class add dev lo parent 1: classid 1:2 htb rate "${rate}mbit" quantum 1514 &&
    tc qdisc add dev lo parent 1:1 handle 11: pfifo limit 100 &&
    tc qdisc add dev lo parent 1:2 handle 12: pfifo limit 100 || tl_fail "tc: htb classes"
  for port in "$@"; do
    tl_shape_port "$port"
  done
}

# tl_shape_port PORT: the connections of 127.0.0.1:PORT (either end) go
# through the link that tl_shape_link made too.
tl_shape_port() {
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport "$1" 0xffff flowid 1:1 &&
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$1" 0xffff flowid 1:2 ||
    tl_fail "tc: u32 filter for port $1"
}

# ---- the traffic tool ------------------------------------------------------

# tl_start_echo: starts the traffic tool's server; ECHO_PORT := its port.
tl_start_echo() {
  tl_need "$TL_TOOL"
  local pf="$TL_TMP/echo.$RANDOM.port"
  tl_spawn echo "$TL_TOOL" serve --port 0 --port-file "$pf" --max-seconds 3600
  tl_wait_file "$pf" || tl_fail "the echo server did not start"
  ECHO_PORT=$(cat "$pf")
  ECHO_PID=$TL_PID
}

# tl_spawn_both_ends NAME MODE ARGS...: starts the traffic tool in a mode that
# plays both the local server behind the host and the local clients in front
# of the remote (halfclose, tail), its output in $TL_TMP/NAME.log. BOTH_PID :=
# its pid, BOTH_PORT := the port it serves on (the host's service port). Its
# clients wait until tl_tell_both_ends names the remote's port.
tl_spawn_both_ends() {
  local name=$1 mode=$2
  shift 2
  BOTH_CONNECT_FILE=$TL_TMP/$name.connect
  rm -f "$TL_TMP/$name.port" "$BOTH_CONNECT_FILE" # an earlier tool's
  tl_spawn "$name" "$TL_TOOL" "$mode" --port 0 --port-file "$TL_TMP/$name.port" \
    --connect-port-file "$BOTH_CONNECT_FILE" "$@"
  BOTH_PID=$TL_PID
  tl_wait_file "$TL_TMP/$name.port" || tl_fail "the traffic tool did not listen"
  BOTH_PORT=$(cat "$TL_TMP/$name.port")
}

# tl_tell_both_ends: names the remote connector's port (CONN_REMOTE_PORT) to
# the tool that tl_spawn_both_ends started.
tl_tell_both_ends() {
  echo "$CONN_REMOTE_PORT" >"$BOTH_CONNECT_FILE.tmp" && mv "$BOTH_CONNECT_FILE.tmp" "$BOTH_CONNECT_FILE"
}

# tl_run_both_ends NAME MODE MAX_SECONDS ARGS...: runs the traffic tool's
# MODE, which plays both ends, through a new session until it reports (within
# MAX_SECONDS); shows its output. TL_REPORT := its report line.
tl_run_both_ends() {
  local name=$1 mode=$2 max_s=$3
  shift 3
  tl_spawn_both_ends "$name" "$mode" --max-seconds "$max_s" "$@"
  local tool_pid=$BOTH_PID
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  tl_tell_both_ends
  tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
  TL_REPORT=$(grep -m1 "^$mode " "$TL_TMP/$name.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/$name.log"
}

# tl_check_told REPORT READERS: the checks of a report of the traffic tool's
# bothshut or pausehalf: no reader got a short stream that ended cleanly, each
# of the READERS got every byte or a reset, and each sender whose bytes were
# dropped saw a reset.
tl_check_told() {
  local whole told silent open wrong untold
  whole=$(tl_word "$1" whole) told=$(tl_word "$1" told) silent=$(tl_word "$1" silent)
  open=$(tl_word "$1" open) wrong=$(tl_word "$1" wrong) untold=$(tl_word "$1" untold)
  [ "$silent" = 0 ]
  tl_check "no reader got a short stream that ended cleanly ($silent did; $whole whole, $told told)" $?
  [ "$open" = 0 ] && [ "$wrong" = 0 ] && [ $((whole + told)) = "$2" ]
  tl_check "every reader whole or told ($open saw no end, $wrong wrong)" $?
  [ "$untold" = 0 ]
  tl_check "every sender whose bytes were dropped saw a reset ($untold did not)" $?
}

# tl_both_shut_case CONNS KIB: on CONNS circuits both applications send KIB
# KiB, both shut their sending side at once and read on: each reader whole
# or told, each sender whose bytes were dropped told, both connectors still
# running.
tl_both_shut_case() {
  tl_run_both_ends bothshut bothshut 60 --conns "$1" --tail-kib "$2"
  tl_check_told "$TL_REPORT" $((2 * $1))
  tl_alive "$CONN_HOST_PID" && tl_alive "$CONN_REMOTE_PID"
  tl_check "both connectors still run" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a reader or a sender was not told of a drop"
  tl_stop_connectors
  echo "PASS"
}

# tl_word LINE KEY: prints the value of KEY in a report line of key=value words.
tl_word() {
  local w
  for w in $1; do
    [ "${w%%=*}" = "$2" ] && { echo "${w#*=}"; return 0; }
  done
  return 1
}

# tl_check TEXT STATUS: prints PASS or FAIL and TEXT, as STATUS is 0 or not;
# a failure sets TL_CHECK_FAILED to 1.
TL_CHECK_FAILED=0
tl_check() {
  if [ "$2" = 0 ]; then
    echo "PASS: $1"
  else
    echo "FAIL: $1"
    TL_CHECK_FAILED=1
  fi
}

# tl_check_lingering_end REPORT COUNT LIMIT: the checks that close a case of
# sockets lingering at a host connector (CONN_HOST_PID) held to LIMIT
# descriptors: each of the COUNT servers that never read was reset, as the
# traffic tool's `tail` report line REPORT counts them; the host holds at most
# LIMIT descriptors and still runs.
tl_check_lingering_end() {
  local resets now
  resets=$(tl_word "$1" resets)
  [ "$resets" = "$2" ]
  tl_check "every server that never read was reset ($resets of $2)" $?
  now=$(tl_fd_count "$CONN_HOST_PID")
  [ "$now" -le "$3" ]
  tl_check "the host holds $now descriptors, within its limit" $?
  tl_alive "$CONN_HOST_PID"
  tl_check "the host connector still runs" $?
}

# ---- cases side by side ----------------------------------------------------

# tl_beside NAME FUNCTION ARGS...: runs FUNCTION ARGS in a subshell beside the
# caller, with a $TL_TMP of its own (below the caller's), its own slice of
# ports, its own servers and connectors and its own exit trap, so that cases
# that each need a session run at the same time. Its output goes to
# $TL_TMP/NAME.out; tl_wait_beside collects it. Slices of 600 ports keep up
# to 20 cases below the kernel's ephemeral range.
tl_beside() {
  local name=$1 low=$((20000 + ${#TL_BESIDE[@]} * 600))
  shift
  [ "$low" -lt 32000 ] || tl_fail "too many cases side by side for their ports"
  mkdir -p "$TL_TMP/$name"
  (
    TL_TMP=$TL_TMP/$name TL_PIDS=() TL_PORTS=" " TL_PORT_LOW=$low TL_PORT_HIGH=$((low + 600))
    trap tl_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    "$@"
  ) >"$TL_TMP/$name.out" 2>&1 &
  TL_PIDS+=("$!")
  TL_BESIDE+=("$!:$name")
}

# tl_wait_beside: waits for every case that tl_beside started and shows the
# output of each in turn. TL_BESIDE_FAILED := the names of those that failed.
tl_wait_beside() {
  local entry
  TL_BESIDE_FAILED=""
  for entry in "${TL_BESIDE[@]}"; do
    tl_reap "${entry%%:*}"
    echo "---- ${entry#*:}"
    cat "$TL_TMP/${entry#*:}.out"
    [ "$TL_STATUS" = 0 ] || TL_BESIDE_FAILED+=" ${entry#*:}"
  done
  TL_BESIDE=()
}

# ---- OpenSSH ---------------------------------------------------------------

# tl_start_sshd: a private sshd with a generated host key, a generated user key
# and its own authorized_keys, listening on 127.0.0.1 only. Sets SSHD_PORT,
# SSHD_PID and SSH_DIR (the client's key and known_hosts live there).
tl_start_sshd() {
  tl_need /usr/sbin/sshd ssh ssh-keygen
  SSH_DIR=$TL_TMP/ssh
  mkdir -p "$SSH_DIR"
  chmod 700 "$SSH_DIR"
  ssh-keygen -q -t ed25519 -N '' -C systest-host -f "$SSH_DIR/host_key" || tl_fail "ssh-keygen"
  ssh-keygen -q -t ed25519 -N '' -C systest-user -f "$SSH_DIR/user_key" || tl_fail "ssh-keygen"
  cp "$SSH_DIR/user_key.pub" "$SSH_DIR/authorized_keys"
  # Known by an alias, so the host key is checked whichever port leads to it.
  echo "systest-sshd $(cat "$SSH_DIR/host_key.pub")" >"$SSH_DIR/known_hosts"
  SSH_USER=$(id -un)
  if [ "$(id -u)" = 0 ]; then
    # A root sshd insists on its privilege-separation directory.
    mkdir -p /run/sshd
    chmod 755 /run/sshd
  fi
  local attempt
  for attempt in 1 2 3; do
    tl_free_port
    SSHD_PORT=$TL_PORT
    cat >"$SSH_DIR/sshd_config" <<EOF
ListenAddress 127.0.0.1:$SSHD_PORT
HostKey $SSH_DIR/host_key
PidFile $SSH_DIR/sshd.pid
AuthorizedKeysFile $SSH_DIR/authorized_keys
AllowUsers $SSH_USER
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
UseDNS no
LogLevel INFO
MaxStartups 100:30:200
MaxSessions 100
EOF
    tl_spawn sshd /usr/sbin/sshd -D -e -f "$SSH_DIR/sshd_config"
    SSHD_PID=$TL_PID
    tl_wait_port "$SSHD_PORT" "$SSHD_PID" && return 0
    tl_stop "$SSHD_PID"
  done
  tl_fail "sshd did not start"
}

# tl_ssh_opts: SSH_OPTS := the client options for the private sshd (no user
# or system ssh configuration is read).
tl_ssh_opts() {
  SSH_OPTS=(-F none -i "$SSH_DIR/user_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o UserKnownHostsFile="$SSH_DIR/known_hosts" -o GlobalKnownHostsFile=/dev/null
    -o HostKeyAlias=systest-sshd -o StrictHostKeyChecking=yes -o LogLevel=ERROR
    -o ConnectTimeout=10 -o ServerAliveInterval=10 -o ControlMaster=no -o ControlPath=none
    -l "$SSH_USER")
}

# tl_ssh PORT COMMAND...: runs COMMAND through the private sshd reached at
# 127.0.0.1:PORT (the sshd itself, or anything that leads to it).
tl_ssh() {
  local port=$1
  shift
  tl_ssh_opts
  ssh "${SSH_OPTS[@]}" -p "$port" 127.0.0.1 "$@"
}

# tl_start_ssh_forward TARGET_PORT: `ssh -L` through the private sshd from a
# free local port to 127.0.0.1:TARGET_PORT. Sets FORWARD_PORT and FORWARD_PID.
tl_start_ssh_forward() {
  local target=$1 attempt
  tl_ssh_opts
  for attempt in 1 2 3; do
    tl_free_port
    FORWARD_PORT=$TL_PORT
    tl_spawn "ssh-forward-$FORWARD_PORT" ssh "${SSH_OPTS[@]}" -N -o ExitOnForwardFailure=yes \
      -c aes256-gcm@openssh.com -L "127.0.0.1:$FORWARD_PORT:127.0.0.1:$target" \
      -p "$SSHD_PORT" 127.0.0.1
    FORWARD_PID=$TL_PID
    tl_wait_port "$FORWARD_PORT" "$FORWARD_PID" && return 0
    tl_stop "$FORWARD_PID"
  done
  tl_fail "ssh -L did not start"
}

# ---- proxies ---------------------------------------------------------------

# tl_start_danted TARGET_PORT...: a SOCKS server (V4 and V5, no
# authentication) that lets 127.0.0.0/8 connect to 127.0.0.1 on the given
# ports only. Sets DANTED_PORT and DANTED_PID.
tl_start_danted() {
  tl_need danted
  local dir=$TL_TMP/danted t attempt
  mkdir -p "$dir"
  for attempt in 1 2 3; do
    tl_free_port
    DANTED_PORT=$TL_PORT
    {
      echo "logoutput: $dir/danted.log"
      echo "internal: 127.0.0.1 port = $DANTED_PORT"
      echo "external: 127.0.0.1"
      echo "clientmethod: none"
      echo "socksmethod: none"
      if [ "$(id -u)" = 0 ]; then
        echo "user.privileged: root"
        echo "user.unprivileged: nobody"
      fi
      echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
      # One keyword per line: dante refuses some one-line rules.
      for t in "$@"; do
        printf 'socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.1/32 port = %s\n' "$t"
        printf '  command: connect\n  log: error\n}\n'
      done
      printf 'socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error\n}\n'
    } >"$dir/danted.conf"
    tl_spawn danted danted -f "$dir/danted.conf" -p "$dir/danted.pid"
    DANTED_PID=$TL_PID
    tl_wait_port "$DANTED_PORT" "$DANTED_PID" && return 0
    tl_stop "$DANTED_PID"
  done
  tl_fail "danted did not start"
}

# tl_start_tinyproxy TARGET_PORT [USER PASSWORD]: an HTTP CONNECT proxy that
# allows 127.0.0.1 to reach TARGET_PORT only, with Basic authentication when a
# user is given. Sets TINYPROXY_PORT and TINYPROXY_PID.
tl_start_tinyproxy() {
  tl_need tinyproxy
  local target=$1 user=${2:-} pass=${3:-} dir=$TL_TMP/tinyproxy attempt
  mkdir -p "$dir"
  for attempt in 1 2 3; do
    tl_free_port
    TINYPROXY_PORT=$TL_PORT
    {
      echo "Port $TINYPROXY_PORT"
      echo "Listen 127.0.0.1"
      echo "Allow 127.0.0.1"
      echo "ConnectPort $target"
      echo "Timeout 600"
      echo "MaxClients 200"
      echo "PidFile \"$dir/tinyproxy.pid\""
      echo "LogFile \"$dir/tinyproxy.log\""
      echo "LogLevel Info"
      if [ "$(id -u)" = 0 ]; then
        echo "User nobody"
        echo "Group nogroup"
      fi
      [ -n "$user" ] && echo "BasicAuth $user $pass"
    } >"$dir/tinyproxy.conf"
    chmod 777 "$dir"
    tl_spawn tinyproxy tinyproxy -d -c "$dir/tinyproxy.conf"
    TINYPROXY_PID=$TL_PID
    tl_wait_port "$TINYPROXY_PORT" "$TINYPROXY_PID" && return 0
    tl_stop "$TINYPROXY_PID"
  done
  tl_fail "tinyproxy did not start"
}

# ---- stunnel ---------------------------------------------------------------

# tl_make_cert DIR: a self-signed test certificate DIR/cert.pem, key DIR/key.pem.
tl_make_cert() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=systest \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || tl_fail "openssl req"
  chmod 600 "$dir/key.pem"
}

# tl_start_stunnel_pair TARGET_PORT: a client stunnel (plain in, TLS out) and
# a server stunnel (TLS in, plain out to TARGET_PORT). Sets STUNNEL_PORT (the
# client's plain port), STUNNEL_TLS_PORT (the server's), STUNNEL_CLIENT_PID and
# STUNNEL_SERVER_PID.
tl_start_stunnel_pair() {
  tl_need stunnel4 openssl
  local target=$1 dir=$TL_TMP/stunnel attempt
  tl_make_cert "$dir"
  for attempt in 1 2 3; do
    tl_free_port
    STUNNEL_TLS_PORT=$TL_PORT
    tl_free_port
    STUNNEL_PORT=$TL_PORT
    # Both ends in the foreground, without pid files, and without Nagle's
    # delay, so that small messages are measured fairly.
    local global
    global=$(printf '%s\n' "foreground = yes" "pid =" "debug = notice" \
      "socket = l:TCP_NODELAY=1" "socket = r:TCP_NODELAY=1")
    printf '%s\n' "$global" "[server]" "accept = 127.0.0.1:$STUNNEL_TLS_PORT" \
      "connect = 127.0.0.1:$target" "cert = $dir/cert.pem" "key = $dir/key.pem" \
      >"$dir/server.conf"
    printf '%s\n' "$global" "[client]" "client = yes" "accept = 127.0.0.1:$STUNNEL_PORT" \
      "connect = 127.0.0.1:$STUNNEL_TLS_PORT" "verifyPeer = yes" "CAfile = $dir/cert.pem" \
      >"$dir/client.conf"
    tl_spawn stunnel-server stunnel4 "$dir/server.conf"
    STUNNEL_SERVER_PID=$TL_PID
    tl_spawn stunnel-client stunnel4 "$dir/client.conf"
    STUNNEL_CLIENT_PID=$TL_PID
    if tl_wait_port "$STUNNEL_TLS_PORT" "$STUNNEL_SERVER_PID" &&
      tl_wait_port "$STUNNEL_PORT" "$STUNNEL_CLIENT_PID"; then
      return 0
    fi
    tl_stop "$STUNNEL_SERVER_PID"
    tl_stop "$STUNNEL_CLIENT_PID"
  done
  tl_fail "stunnel did not start"
}

# ---- the connectors --------------------------------------------------------
#
# A host connector (listening) and a remote connector (connecting) on one
# tunnel. The host side connects its SSH service to HOST_SERVICE_PORT; the
# remote side listens for it on a port of its own, which it prints on its
# standard output as "sshSvc: N". A session opens only after the host's
# controller has accepted the manager's request on the command service; the
# controller and manager stand-ins play those two programs.

# The stand-ins' programs; a build without them cannot carry a session yet.
TL_CONTROLLER_STANDIN=${TL_CONTROLLER_STANDIN:-controller_standin}
TL_MANAGER_STANDIN=${TL_MANAGER_STANDIN:-manager_standin}

# tl_start_connectors HOST_SERVICE_PORT: starts both connectors, the
# controller and the manager stand-ins, and waits until a session is open.
# CONN_REMOTE_EXTRA (an array, empty by default) adds options to the remote
# connector's command line, for a tunnel through a proxy (CONN_HOST_EXTRA and
# CONN_CONTROLLER_EXTRA: to the host's and the controller's); a non-empty
# CONN_TRANSPORT_PORT_FIXED names the tunnel's port (a proxy allows only it),
# and a non-empty CONN_REMOTE_TRANSPORT_PORT the port the remote connects to
# instead of it (a relay in front of the host's).
# Sets CONN_REMOTE_PORT (where local clients connect), CONN_HOST_PID,
# CONN_REMOTE_PID and CONN_TRANSPORT_PORT. Returns 1, with the reason in
# CONN_WHY, when the connector cannot carry a session yet. TL_CONNECTOR, when
# set, names the connector binary to run (one of another build tree).
tl_start_connectors() {
  local service_port=$1
  local bin=${TL_CONNECTOR:-$TL_BUILD/connector/connector}
  local controller=$TL_BUILD/tests/$TL_CONTROLLER_STANDIN
  local manager=$TL_BUILD/tests/$TL_MANAGER_STANDIN
  CONN_WHY=""
  [ -x "$bin" ] || { CONN_WHY="no connector binary"; return 1; }
  [ -x "$controller" ] || { CONN_WHY="no controller stand-in ($TL_CONTROLLER_STANDIN)"; return 1; }
  [ -x "$manager" ] || { CONN_WHY="no manager stand-in ($TL_MANAGER_STANDIN)"; return 1; }
  local hdir=$TL_TMP/host rdir=$TL_TMP/remote
  mkdir -p "$hdir" "$rdir"
  : >"$hdir/Kestil.conf"
  : >"$rdir/Kestil.conf"

  tl_free_port
  local controller_port=$TL_PORT
  tl_spawn controller "$controller" --port "$controller_port" --accept-all \
    "${CONN_CONTROLLER_EXTRA[@]}"
  CONN_CONTROLLER_PID=$TL_PID
  tl_wait_port "$controller_port" "$CONN_CONTROLLER_PID" ||
    { CONN_WHY="the controller stand-in did not start"; return 1; }

  CONN_TRANSPORT_PORT=${CONN_TRANSPORT_PORT_FIXED:-}
  if [ -z "$CONN_TRANSPORT_PORT" ]; then
    tl_free_port
    CONN_TRANSPORT_PORT=$TL_PORT
  fi
  tl_spawn connector-host "$bin" -hostMode -noDaemonMode -logDir "$hdir" \
    -configFile "$hdir/Kestil.conf" -dataDir "$hdir" -transportPort "$CONN_TRANSPORT_PORT" \
    -commandSvcPort "$controller_port" -sshSvcPort "$service_port" "${CONN_HOST_EXTRA[@]}"
  CONN_HOST_PID=$TL_PID
  tl_wait_port "$CONN_TRANSPORT_PORT" "$CONN_HOST_PID" ||
    { CONN_WHY="the host connector did not listen"; return 1; }

  tl_free_port
  local remote_ssh=$TL_PORT
  tl_free_port
  local remote_cmd=$TL_PORT
  tl_spawn connector-remote "$bin" -remoteMode -noDaemonMode -logDir "$rdir" \
    -configFile "$rdir/Kestil.conf" -dataDir "$rdir" -caFile "$hdir/root.pem" \
    -transportHost 127.0.0.1 -transportPort "${CONN_REMOTE_TRANSPORT_PORT:-$CONN_TRANSPORT_PORT}" \
    -commandSvcPort "$remote_cmd" -sshSvcPort "$remote_ssh" "${CONN_REMOTE_EXTRA[@]}"
  CONN_REMOTE_PID=$TL_PID
  # The remote side names the ports it listens on, one line per service.
  local i line
  CONN_REMOTE_PORT="" CONN_REMOTE_CMD_PORT=""
  for ((i = 0; i < TL_WAIT_SECONDS * 20; i++)); do
    line=$(grep -m1 '^sshSvc: ' "$TL_TMP/connector-remote.log" 2>/dev/null)
    CONN_REMOTE_PORT=${line#sshSvc: }
    line=$(grep -m1 '^commandSvc: ' "$TL_TMP/connector-remote.log" 2>/dev/null)
    CONN_REMOTE_CMD_PORT=${line#commandSvc: }
    [ -n "$CONN_REMOTE_PORT" ] && [ -n "$CONN_REMOTE_CMD_PORT" ] && break
    kill -0 "$CONN_REMOTE_PID" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$CONN_REMOTE_PORT" ] ||
    { CONN_WHY="the remote connector named no SSH port"; return 1; }

  # The manager asks for the session; the controller's answer opens it.
  timeout 30 "$manager" --port "$CONN_REMOTE_CMD_PORT" --request-session \
    >"$TL_TMP/manager.log" 2>&1 ||
    { CONN_WHY="the session was not accepted"; return 1; }
  return 0
}

# tl_start_remote NAME: one more remote connector on the tunnel port of the
# host that tl_start_connectors started (its CA file, CONN_REMOTE_EXTRA), with
# its files in $TL_TMP/NAME and its output in $TL_TMP/NAME.log; once it names
# its SSH port, the manager stand-in asks for its session as for the first
# remote (output in $TL_TMP/NAME/manager.log). Sets REMOTE_PID and REMOTE_PORT
# (where its local clients connect). Returns 1, with the reason in CONN_WHY and
# the remote's exit line (when it ended) in REMOTE_EXIT_LINE, when the remote
# ends first or its session is not accepted.
tl_start_remote() {
  local name=$1 bin=${TL_CONNECTOR:-$TL_BUILD/connector/connector}
  local dir=$TL_TMP/$1 ssh cmd i line
  mkdir -p "$dir"
  : >"$dir/Kestil.conf"
  tl_free_port
  ssh=$TL_PORT
  tl_free_port
  cmd=$TL_PORT
  CONN_WHY="" REMOTE_EXIT_LINE="" REMOTE_PORT=""
  tl_spawn "$name" "$bin" -remoteMode -noDaemonMode -logDir "$dir" -configFile "$dir/Kestil.conf" \
    -dataDir "$dir" -caFile "$TL_TMP/host/root.pem" -transportHost 127.0.0.1 \
    -transportPort "${CONN_REMOTE_TRANSPORT_PORT:-$CONN_TRANSPORT_PORT}" \
    -commandSvcPort "$cmd" -sshSvcPort "$ssh" "${CONN_REMOTE_EXTRA[@]}"
  REMOTE_PID=$TL_PID
  for ((i = 0; i < TL_WAIT_SECONDS * 20; i++)); do
    line=$(grep -m1 '^sshSvc: ' "$TL_TMP/$name.log" 2>/dev/null) && break
    tl_alive "$REMOTE_PID" || break
    sleep 0.05
  done
  REMOTE_PORT=${line#sshSvc: }
  if [ -z "$REMOTE_PORT" ]; then
    REMOTE_EXIT_LINE=$(grep -m1 '^exit:' "$TL_TMP/$name.log" 2>/dev/null)
    CONN_WHY="the remote connector $name named no SSH port${REMOTE_EXIT_LINE:+ ($REMOTE_EXIT_LINE)}"
    return 1
  fi
  timeout 30 "$TL_BUILD/tests/$TL_MANAGER_STANDIN" --port "$cmd" --request-session \
    >"$dir/manager.log" 2>&1 && return 0
  REMOTE_EXIT_LINE=$(grep -m1 '^exit:' "$TL_TMP/$name.log" 2>/dev/null)
  CONN_WHY="the session of $name was not accepted${REMOTE_EXIT_LINE:+ ($REMOTE_EXIT_LINE)}"
  return 1
}

# tl_stop_connectors: ends the host connector (SIGTERM), which ends the tunnel,
# so the remote connector ends by itself, printing its exit line; then the
# stand-ins. CONN_HOST_KB and CONN_REMOTE_KB := their peak memory, read just
# before; CONN_HOST_STATUS and CONN_REMOTE_STATUS := their exit statuses;
# CONN_REMOTE_EXIT_LINE := the remote's exit line.
tl_stop_connectors() {
  CONN_HOST_KB="" CONN_REMOTE_KB="" CONN_HOST_STATUS="" CONN_REMOTE_STATUS=""
  CONN_REMOTE_EXIT_LINE=""
  if [ -n "${CONN_REMOTE_PID:-}" ]; then
    tl_tree_vmhwm_kb "$CONN_REMOTE_PID"
    CONN_REMOTE_KB=$TL_KB
  fi
  if [ -n "${CONN_HOST_PID:-}" ]; then
    tl_tree_vmhwm_kb "$CONN_HOST_PID"
    CONN_HOST_KB=$TL_KB
    tl_stop "$CONN_HOST_PID"
    CONN_HOST_STATUS=$TL_STATUS
  fi
  if [ -n "${CONN_REMOTE_PID:-}" ]; then
    tl_wait_exit "$CONN_REMOTE_PID" 10 || tl_stop "$CONN_REMOTE_PID"
    CONN_REMOTE_STATUS=$TL_STATUS
    CONN_REMOTE_EXIT_LINE=$(grep -m1 '^exit:' "$TL_TMP/connector-remote.log" 2>/dev/null)
  fi
  [ -n "${CONN_CONTROLLER_PID:-}" ] && tl_stop "$CONN_CONTROLLER_PID"
  CONN_HOST_PID="" CONN_REMOTE_PID="" CONN_CONTROLLER_PID=""
}

# tl_session_holder: TL_HOLDER := the pid of the process that holds the open
# session (the manager stand-in's child, connected to the remote connector's
# command port CONN_REMOTE_CMD_PORT); empty when none does.
tl_session_holder() {
  TL_HOLDER=$(ss -Htnp "dport = :$CONN_REMOTE_CMD_PORT" 2>/dev/null | grep -o 'pid=[0-9]*' |
    head -n 1 | cut -d= -f2)
}
