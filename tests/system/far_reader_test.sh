# far_reader_test.sh BUILD_DIR SOURCE_DIR: an application that the connector
# cannot see (its socket is in another network namespace, as on another
# machine) is served its tail however slowly it reads, down to 2 kB/s, with
# the kernel's default socket buffers, whatever its kernel held at the close.
# Its reads show only as its kernel reopens its window, which may come only
# once it has read nearly all its kernel holds. An application on this
# machine, whose reads are seen, is served at any rate, in any address family.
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
#   full-behind-host, full-in-front  the reader takes 8 MiB as fast as it
#                can (its kernel grows its own buffer to megabytes), then
#                pauses while the closer fills its window, and reads on at
#                2 kB/s once the closer has sent 64 KiB more; the closer ends
#                its side 25 s after its last byte, so that the reader's
#                kernel is full at the close, its window shut. Followed for
#                FR_FOLLOW_S (100) s after the close, past the 82 s that an
#                estimate of a default buffer allows (its window reopens only
#                after minutes): none may be reset meanwhile (FR_FOLLOW_S=200
#                to show it for longer)
#   never        the server behind the host never reads; its kernel, whose
#                buffer is set larger than the default, fills. It must be
#                reset with the keeper's entry, no sooner than a reader at
#                2 kB/s that had to read all its kernel held before its window
#                reopened would need (with a margin: a fifth more), and not
#                long after the bound for what its kernel acknowledged.
#   v6-behind-host, v6-in-front  readers on this machine, in this
#                script's own namespace, in another address family: the
#                tool listens on [::] (dual-stack, as many servers do: the
#                host connector's IPv4 connection reaches it on a socket
#                whose addresses are the mapped form ::ffff:127.0.0.1) and
#                its clients connect in IPv6 through the mapped address. The
#                [::] server, or the IPv6 client, reads a tail of
#                FR_HERE_TAIL_KIB (160) KiB at FR_HERE_RATE (1000) bytes a
#                second: outlasting the 82 s that a reader whose reads cannot
#                be seen gets for a default buffer, it must be seen reading
# Each reader of the first three and of the last two must get every byte,
# then the orderly end, with no entry of the keeper.
# The defaults outlast the 66 s that a rule assuming a first window step of
# 128 KiB allowed at 2 kB/s, and the 60 s bound at 5 kB/s; FR_TAIL_KIB=512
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
follow_s=${FR_FOLLOW_S:-100}
here_tail_kib=${FR_HERE_TAIL_KIB:-160}
here_rate=${FR_HERE_RATE:-1000}
# The never-reader's receive buffer (the kernel doubles it): more than the
# default, so that its kernel holds more than a default buffer.
never_buffer=${FR_NEVER_BUFFER:-120000}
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

# far_case NAME CLOSER EXPECT MAX_S WHERE -- TOOL_ARGS...: one session (see
# above) of the traffic tool's tail with TOOL_ARGS, for at most MAX_S
# seconds. EXPECT: whole (every reader gets every byte, then the end), held
# (no reader ended when MAX_S ran out) or reset (every reader reset, by the
# keeper, in its time). WHERE: far (the tool in the far namespace), listener
# (the same, with an unrelated listener here on the service's port) or here.
far_case() {
  local name=$1 closer=$2 expect=$3 max_s=$4 where=$5 report
  shift 6
  local in_ns=(nsenter -t "$far" -n)
  [ "$where" = here ] && in_ns=()
  BOTH_CONNECT_FILE=$TL_TMP/tail.connect
  tl_spawn tail "${in_ns[@]}" "$TL_TOOL" tail --port 0 --port-file "$TL_TMP/tail.port" \
    --connect-port-file "$BOTH_CONNECT_FILE" --conns "$conns" --closer "$closer" \
    --buffer 0 --max-seconds "$max_s" "$@"
  local tool_pid=$TL_PID
  tl_wait_file "$TL_TMP/tail.port" || tl_fail "the traffic tool did not listen"
  BOTH_PORT=$(cat "$TL_TMP/tail.port")
  [ "$where" = here ] || far_server "$BOTH_PORT" || tl_fail "no route to the far server"
  if [ "$where" = listener ]; then
    tl_spawn unrelated "$TL_TOOL" serve --port "$BOTH_PORT" --max-seconds $((max_s + 60))
    tl_wait_port "$BOTH_PORT" "$TL_PID" || tl_fail "the unrelated listener did not start"
  fi
  tl_start_connectors "$BOTH_PORT" || tl_fail "session: $CONN_WHY"
  [ "$where" = here ] || far_clients "$CONN_REMOTE_PORT" || tl_fail "no route from the far clients"
  tl_tell_both_ends
  tl_wait_exit "$tool_pid" $((max_s + 15)) || tl_fail "the traffic tool did not finish"
  report=$(grep -m1 '^tail ' "$TL_TMP/tail.log") || tl_fail "the traffic tool did not report"
  grep -v '^port=' "$TL_TMP/tail.log"
  local ends resets cuts open wrong
  ends=$(tl_word "$report" ends) resets=$(tl_word "$report" resets) cuts=$(tl_word "$report" cuts)
  open=$(tl_word "$report" open) wrong=$(tl_word "$report" wrong)
  local side=$TL_TMP/host/Tolvasen.log
  [ "$closer" = server ] && side=$TL_TMP/remote/Tolvasen.log
  case $expect in
  whole)
    [ "$ends" = "$conns" ]
    tl_check "$ends of $conns readers ($where) got every byte, then the end ($resets reset, $cuts cut, $open open, $wrong wrong)" $?
    ;;
  held)
    local closes got
    closes=$(tl_word "$report" closes) got=$(tl_word "$report" got_min)
    [ "$open" = "$conns" ] && [ "$closes" = "$conns" ]
    tl_check "$open of $conns far readers still read after $max_s s, $closes closers ended, none reset ($resets reset, $cuts cut, $ends ended, $wrong wrong; got at least $got bytes)" $?
    ;;
  reset)
    local unread first last
    unread=$(tl_word "$report" unread_max)
    first=$(tl_word "$report" end_after_min_s) last=$(tl_word "$report" end_after_max_s)
    [ "$resets" = "$conns" ]
    tl_check "$resets of $conns far never-readers reset ($ends ended, $cuts cut, $open open, $wrong wrong)" $?
    # Served as a reader at 2 kB/s that has to read all its kernel holds
    # (unread_max) before its window reopens, with a fifth to spare; gone
    # within the bound for all that kernel acknowledged (a quarter more than
    # it holds, or than a default buffer) and half a minute.
    local least=$((unread * 6 / 5 / rate)) most=$(((unread > 131072 ? unread : 131072) * 5 / 4 / rate + 30))
    awk -v t="$first" -v l="$least" 'BEGIN { exit !(t >= l) }'
    tl_check "the first reset came $first s after the close, when a 2 kB/s reader of the $unread bytes its kernel held would need $least s" $?
    awk -v t="$last" -v m="$most" 'BEGIN { exit !(t <= m) }'
    tl_check "the last reset came $last s after the close, within $most s" $?
    grep -q "reportLingeringResets:.*reopened no window" "$side"
    tl_check "the keeper's entry gives the cause" $?
    ;;
  esac
  if [ "$expect" != reset ] && grep -q "reportLingeringResets" "$side" 2>/dev/null; then
    grep "reportLingeringResets" "$side" | head -3
    tl_check "no lingering socket was let go" 1
  fi
  tl_alive "$CONN_HOST_PID" "$CONN_REMOTE_PID"
  tl_check "both connectors still run" $?
  [ "$TL_CHECK_FAILED" = 0 ] || tl_fail "a far reader was not served as it must be"
  tl_stop_connectors
  echo "PASS"
}

max_of() { echo $(($1 * 1024 / $2 + 60)); }
# FR_ONLY="NAME..." runs only those cases (by hand).
tl_beside_case() {
  [ -z "${FR_ONLY:-}" ] || [[ " $FR_ONLY " == *" $1 "* ]] || return 0
  tl_beside "$@"
}
full=(--fast-kib 8192 --fill --tail-kib 64 --read-rate "$rate" --close-after-ms 25000)
# The fast part and the fill take a few seconds, the close comes 25 s later.
full_s=$((follow_s + 35))
tl_beside_case behind-host far_case behind-host client whole "$(max_of "$tail_kib" "$rate")" far -- \
  --tail-kib "$tail_kib" --read-rate "$rate"
tl_beside_case in-front far_case in-front server whole "$(max_of "$tail_kib" "$rate")" far -- \
  --tail-kib "$tail_kib" --read-rate "$rate"
tl_beside_case listener far_case listener client whole \
  "$(max_of "$listener_tail_kib" "$listener_rate")" listener -- \
  --tail-kib "$listener_tail_kib" --read-rate "$listener_rate"
tl_beside_case full-behind-host far_case full-behind-host client held "$full_s" far -- "${full[@]}"
tl_beside_case full-in-front far_case full-in-front server held "$full_s" far -- "${full[@]}"
tl_beside_case never far_case never client reset 240 far -- --tail-kib 1024 --never-read \
  --buffer "$never_buffer"
here=(--ipv6 --tail-kib "$here_tail_kib" --read-rate "$here_rate")
tl_beside_case v6-behind-host far_case v6-behind-host client whole \
  "$(max_of "$here_tail_kib" "$here_rate")" here -- "${here[@]}"
tl_beside_case v6-in-front far_case v6-in-front server whole \
  "$(max_of "$here_tail_kib" "$here_rate")" here -- "${here[@]}"
echo "far readers: $conns circuits a case, $tail_kib KiB at $rate bytes/s both ways," \
  "$listener_tail_kib KiB at $listener_rate bytes/s beside a listener on the service's port," \
  "8 MiB fast then $rate bytes/s with a full kernel at the close both ways (followed" \
  "$follow_s s), a never-reader whose kernel holds more than a default buffer;" \
  "here, $here_tail_kib KiB at $here_rate bytes/s to a server on [::] and to IPv6 clients"
tl_wait_beside
# The applications were elsewhere: their bytes crossed the veth.
crossed=$(awk '{ sub(/^ +/, ""); sub(/:/, ": ") } $1 == "fr-near:" { print $2 + $10 }' /proc/net/dev)
least=$((conns * (2 * tail_kib + listener_tail_kib + 2 * 8192) * 1024))
echo "the veth carried $crossed bytes (the tails: $least)"
[ -n "${FR_ONLY:-}" ] || [ "$crossed" -ge "$least" ] || TL_BESIDE_FAILED+=" veth"
echo "took $((SECONDS - started)) s"
[ -z "$TL_BESIDE_FAILED" ] || tl_fail "failed:$TL_BESIDE_FAILED"
echo "far readers: all checks passed"
