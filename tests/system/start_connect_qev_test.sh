#!/usr/bin/env bash
# The action startConnectQEV with the real connector binary installed as the
# companion program connector_rc: it starts a host-mode connector and a
# connect-to-QEV connector with their argument lists, and the host-mode one
# comes up as the daemon "OrvantaRCConnector".
#   start_connect_qev_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source_dir=$2
# A namespace of its own, also inside a test run's (see tl_enter_netns).
if [ "${CONNECTOR_NETNS_OWNER:-}" != "$$" ]; then
  exec env CONNECTOR_IN_NETNS= CONNECTOR_NETNS_OWNER=$$ bash "$source_dir/scripts/in_netns.sh" bash "$0" "$@"
fi

connector=$build/connector/connector
standin=$build/tests/ipc_daemon_standin
[ -x "$connector" ] || { echo "skipped: no connector binary"; exit 77; }
[ -x "$standin" ] || { echo "skipped: no IPC daemon stand-in"; exit 77; }

work=$(mktemp -d)
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/log/*.log "$work"/*.out; do
    [ -s "$f" ] && { echo "---- $f"; tail -n 20 "$f"; }
  done
  exit 1
}

# free_port: a port on 127.0.0.1 that nothing listens on now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# pids_of PROGRAM: the processes whose program (first argument) is PROGRAM.
pids_of() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(tr '\0' '\n' 2>/dev/null <"$d/cmdline" | head -n 1)" = "$1" ] && echo "${d#/proc/}"
  done
}

# argv_of PID: the process's arguments, one per line.
argv_of() { tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline"; }

mkdir -p "$work/prog/bin/scripts" "$work/data" "$work/log"
companion=$work/prog/bin/scripts/connector_rc
cp "$connector" "$companion"
conf=$work/c.conf
cat >"$conf" <<EOF
Programdir=$work/prog
Connector_mg/Programdir=$work/prog
Connector_mg/dataDir=$work/data
Connector_mg/logDir=$work/log
Connector_mg/transportPort=$(free_port)
Connector_mg/qevServerHost=127.0.0.1
Connector_mg/qevServerPort=$(free_port)
EOF

# The controller: a stand-in daemon, so that the action's last wait ends.
"$standin" --name OrvantaRCController --dir "$work/data" --log "$work/log" \
  --port "$(free_port)" >"$work/controller.out" 2>&1 &
started+=($!)

HOME=$work timeout 120 "$connector" -startConnectQEV -configFile "$conf" -perMachine \
  -dataDir "$work/data" -logDir "$work/log" >"$work/action.out" 2>&1
status=$?

host_pids=()
inet_pids=()
for p in $(pids_of "$companion"); do
  started+=("$p")
  case "$(argv_of "$p" | sed -n 2p)" in
  -hostMode) host_pids+=("$p") ;;
  -connectInetAccess) inet_pids+=("$p") ;;
  esac
done

[ "$status" = 0 ] || fail "startConnectQEV ended with $status"
[ "${#host_pids[@]}" -ge 1 ] || fail "no host-mode connector runs"
want=$(printf '%s\n' "$companion" -hostMode -configFile "$conf" -perMachine)
[ "$(argv_of "${host_pids[0]}")" = "$want" ] ||
  fail "host-mode connector started as: $(argv_of "${host_pids[0]}" | tr '\n' ' ')"
pid_file=$work/data/OrvantaRCConnector_ctrl.pid
[ -s "$pid_file" ] || fail "the host-mode connector published no control files"
daemon_pid=$(tr -dc '0-9' <"$pid_file")
grep -qx "$daemon_pid" <<<"$(printf '%s\n' "${host_pids[@]}")" ||
  fail "the daemon OrvantaRCConnector ($daemon_pid) is not a started connector (${host_pids[*]})"
# The connect-to-QEV connector may already have given up on its server; while
# it runs, its arguments show: in per-machine mode no run-mode option.
want=$(printf '%s\n' "$companion" -connectInetAccess -configFile "$conf")
for p in "${inet_pids[@]}"; do
  [ "$(argv_of "$p")" = "$want" ] ||
    fail "connect-to-QEV connector started as: $(argv_of "$p" | tr '\n' ' ')"
done
echo "ok: host-mode connector ${host_pids[0]} runs as OrvantaRCConnector;" \
  "${#inet_pids[@]} connect-to-QEV connector(s) still running"
exit 0
