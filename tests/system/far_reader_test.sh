# far_reader_test.sh BUILD_DIR SOURCE_DIR: an application that the connector
# cannot see (its socket is in another network namespace, as on another
# machine) is served its tail however slowly it reads, down to 2 kB/s, with
# the kernel's default socket buffers. Its reads show only as its kernel
# reopens its window, which may come only once it has read nearly all its
# kernel holds.
#
# The applications (the traffic tool, both its ends) run in a second network
# namespace made inside this script's own, joined to it by a veth pair. Every
# address stays 127.0.0.1: the connectors' namespace routes the service's
# port (and the answers from the remote's listener) over the veth, the
# second namespace the answers from the service and its clients' connections
# to the remote's listener (route_localnet and accept_local on the veth), so
# nothing is translated and nothing can leave the machine. Cases, all at the
# same time, each with a host and a remote connector of its own, FR_CONNS (2)
# circuits each:
#   behind-host  the client in front of the remote writes a tail of
#                FR_TAIL_KIB (192) KiB and shuts its sending side; the server
#                behind the host reads it at FR_SLOWEST_RATE (2000) bytes a
#                second: the host's keeper serves it
#   in-front     the same the other way: the server writes the tail, the
#                client in front of the remote reads it at 2 kB/s
#   listener     as behind-host, read at FR_LISTENER_RATE (5000) bytes a
#                second a tail of FR_LISTENER_TAIL_KIB (384) KiB, while an
#                unrelated program in the connectors' namespace listens on
#                the service's port (the kernel's lookup of the far
#                application's socket falls back to such a listener)
# Each reader must get every byte, then the orderly end. The defaults outlast
# the 66 s that a rule assuming a first window step of 128 KiB allowed at
# 2 kB/s, and the 60 s bound at 5 kB/s; FR_TAIL_KIB=512
# FR_LISTENER_TAIL_KIB=512 gives the full half MiB (about 265 s, by hand).
#
# TL_CONNECTOR=/path/to/connector runs another build's connector with this
# tree's stand-ins and traffic tool.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need_session "$TL_TOOL"
tl_need ip nsenter unshare

conns=${FR_CONNS:-2}
tail_kib=${FR_TAIL_KIB:-192}
rate=${FR_SLOWEST_RATE:-2000}
listener_rate=${FR_LISTENER_RATE:-5000}
listener_tail_kib=${FR_LISTENER_TAIL_KIB:-384}
started=$SECONDS

# The second namespace, and the veth between the two.
tl_spawn far-netns unshare --net sleep 100000
far=$TL_PID
for ((i = 0; i < 100; i++)); do
  [ "$(readlink "/proc/$far/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
in_far() { nsenter -t "$far" -n "$@"; }
ip link add fr-near type veth peer name fr-far || tl_fail "no veth pair"
ip link set fr-far netns "$far" || tl_fail "the veth did not move"
setup_side() { # setup_side DEV (in the namespace it runs in)
  local dev=$1 k
  for k in all "$dev"; do
    sysctl -qw "net.ipv4.conf.$k.route_localnet=1" "net.ipv4.conf.$k.accept_local=1" \
      "net.ipv4.conf.$k.rp_filter=0" || return 1
  done
  ip link set lo up && ip link set "$dev" up &&
    ip route add default dev "$dev" src 127.0.0.1 table 200 &&
    # The port rules come before the local table.
    ip rule add priority 100 lookup local && ip rule del priority 0 lookup local
}
setup_side fr-near || tl_fail "the near side of the veth"
in_far bash -c "$(declare -f setup_side); setup_side fr-far" || tl_fail "the far side of the veth"

# far_server PORT: connections to PORT in the connectors' namespace reach a
# server in the far one. far_clients PORT: the far namespace's connections to
# PORT reach a listener in the connectors' namespace.
far_server() {
  ip rule add priority 10 ipproto tcp dport "$1" lookup 200 &&
    in_far ip rule add priority 10 ipproto tcp sport "$1" lookup 200
}
far_clients() {
  in_far ip rule add priority 10 ipproto tcp dport "$1" lookup 200 &&
    ip rule add priority 10 ipproto tcp sport "$1" lookup 200
}

# far_case NAME CLOSER RATE TAIL_KIB [listener]: one session (see above).
far_case() {
  local name=$1 closer=$2 rate=$3 kib=$4 extra=${5:-} report
  local max_s=$((kib * 1024 / rate + 60))
  BOTH_CONNECT_FILE=$TL_TMP/tail.connect
  tl_spawn tail nsenter -t "$far" -n "$TL_TOOL" tail --port 0 --port-file "$TL_TMP/tail.port" \
    --connect-port-file "$BOTH_CONNECT_FILE" --conns "$conns" --closer "$closer" \
    --tail-kib "$kib" --buffer 0 --read-rate "$rate" --max-seconds "$max_s"
  local tool_pid=$TL_PID
  tl_wait_file "$TL_TMP/tail.port" || tl_fail "the traffic tool did not listen"
  BOTH_PORT=$(cat "$TL_TMP/tail.port")
  far_server "$BOTH_PORT" || tl_fail "no route to the far server"
  if [ "$extra" = listener ]; then
    tl_spawn unrelated "$TL_TOOL" serve --port "$BOTH_PORT" --max-seconds $((max_s + 60))
    tl_wait_port "$BOTH_PORT" "$TL_PID" || tl_fail "the unrelated listener did not start"
  fi
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  far_clients "$CONN_REMOTE_PORT" || tl_fail "no route from the far clients"
  tl_tell_both_ends
  tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
  report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/tail.log"
  local ends resets cuts open wrong
  ends=$(tl_word "$report" ends) resets=$(tl_word "$report" resets) cuts=$(tl_word "$report" cuts)
  open=$(tl_word "$report" open) wrong=$(tl_word "$report" wrong)
  [ "$ends" = "$conns" ]
  tl_check "$ends of $conns far readers got every byte, then the end ($resets reset, $cuts cut, $open open, $wrong wrong)" $?
  local side=$TL_TMP/host/Tolvasen.log
  [ "$closer" = server ] && side=$TL_TMP/remote/Tolvasen.log
  if grep -q "lingerSocket" "$side" 2>/dev/null; then
    grep "lingerSocket" "$side" | head -3
    tl_check "no lingering socket was let go" 1
  fi
  tl_alive "$CONN_HOST_PID" "$CONN_REMOTE_PID"
  tl_check "both connectors still run" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a far reader was not served whole"
  tl_stop_connectors
  echo "PASS"
}

tl_beside behind-host far_case behind-host client "$rate" "$tail_kib"
tl_beside in-front far_case in-front server "$rate" "$tail_kib"
tl_beside listener far_case listener client "$listener_rate" "$listener_tail_kib" listener
echo "far readers: $conns circuits a case, $tail_kib KiB at $rate bytes/s both ways," \
  "$listener_tail_kib KiB at $listener_rate bytes/s beside a listener on the service's port"
tl_wait_beside
# The applications were elsewhere: their bytes crossed the veth.
crossed=$(awk '{ sub(/^ +/, ""); sub(/:/, ": ") } $1 == "fr-near:" { print $2 + $10 }' /proc/net/dev)
least=$((conns * (2 * tail_kib + listener_tail_kib) * 1024))
echo "the veth carried $crossed bytes (the tails: $least)"
[ "$crossed" -ge "$least" ] || TL_BESIDE_FAILED+=" veth"
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "far readers: all checks passed"
