#!/usr/bin/env bash
# system_bench.sh [BUILD_DIR]: the system benchmark. Builds what it needs, then,
# inside the private network namespace, carries the same traffic (the traffic
# tool, to one echo server on 127.0.0.1) over four paths in the same run:
#   direct     no tunnel at all (the floor)
#   connector  a remote and a host connector with one tunnel between them
#   stunnel4   a client and a server stunnel with a generated test certificate
#   ssh -L     a forward through a private sshd
# and prints one table: one circuit's bulk throughput, small-message round trips
# per second, the RTT of small messages while another circuit carries bulk,
# 64 circuits at once, and the peak memory (VmHWM) of each end, with the
# connector's ratio to each comparator. When the connector cannot carry a
# session yet, the table says so and shows the comparators alone.
#
# Sizes (environment): BENCH_MIB (256) one circuit's bulk, BENCH_RTT_COUNT
# (5000) round trips, BENCH_LOAD_COUNT (2000) round trips under load,
# BENCH_CONNS (64) and BENCH_MIB_EACH (4) for the many-circuit run, BENCH_FEW
# (16) and BENCH_FEW_MIB_EACH (16) for the run with fewer circuits at once,
# BENCH_REPEAT (3) rounds, each of which runs every figure once through every
# path in turn; shown are the medians over the rounds. BENCH_PIN (0):
# 1 runs each path's connecting end on CPU 0 and its listening end on CPU 1,
# and the traffic on the other CPUs, so that every path has the same two CPUs
# (a comparator with a thread per connection otherwise spreads over them all).
#
# The slow link: after the loopback figures, lo is set to an MTU of 1500
# without segmentation offload, the connectors and the ssh forward start
# again, and only the tunnel hop of each path (the connectors' tunnel port,
# the stunnel pair's TLS port, the sshd port) goes through one htb class per
# direction at the link's rate, each with a 100-packet pfifo; the hops to the
# echo server stay unshaped. At each rate the small-message RTT beside bulk and
# one circuit's bulk (about five seconds of the link) are measured through the
# connector, stunnel4 and ssh -L in turn, round after round, as above. BENCH_SLOW (1): 0 leaves it out,
# "only" measures nothing else; BENCH_SLOW_RATES ("5 20 100") in Mbit/s,
# BENCH_SLOW_COUNT (100) round trips, BENCH_SLOW_REPEAT (5) rounds.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}

if [ "${CONNECTOR_IN_NETNS:-}" != 1 ]; then
  bash "$src/scripts/setup.sh" || exit 1
  bash "$src/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$build"
tl_init "$build" "$src"
tl_need "$TL_TOOL" stunnel4 openssl /usr/sbin/sshd ssh ssh-keygen

MIB=${BENCH_MIB:-256}
RTT_COUNT=${BENCH_RTT_COUNT:-5000}
LOAD_COUNT=${BENCH_LOAD_COUNT:-2000}
CONNS=${BENCH_CONNS:-64}
FEW=${BENCH_FEW:-16}
FEW_MIB_EACH=${BENCH_FEW_MIB_EACH:-16}
MIB_EACH=${BENCH_MIB_EACH:-4}
REPEAT=${BENCH_REPEAT:-3}
PIN=${BENCH_PIN:-0}
SLOW=${BENCH_SLOW:-1}
SLOW_RATES=${BENCH_SLOW_RATES:-5 20 100}
SLOW_COUNT=${BENCH_SLOW_COUNT:-100}
SLOW_REPEAT=${BENCH_SLOW_REPEAT:-5}
case $SLOW in
  0 | 1 | only) ;;
  *) tl_fail "BENCH_SLOW must be 0, 1 or only, not $SLOW" ;;
esac

if [ "$PIN" = 1 ]; then
  cpus=$(nproc)
  [ "$cpus" -ge 4 ] || tl_fail "BENCH_PIN needs 4 CPUs or more, this machine has $cpus"
  # What starts from here on runs on CPUs 2 and up, until pin moves it.
  taskset -p -c "2-$((cpus - 1))" $$ >/dev/null || tl_fail "taskset failed"
fi

# pin PID CPU: with BENCH_PIN=1, every thread of PID and of the processes
# below it runs on CPU alone.
pin() {
  [ "$PIN" = 1 ] || return 0
  local p
  tl_tree "$1"
  for p in "${TL_TREE[@]}"; do
    taskset -a -p -c "$2" "$p" >/dev/null 2>&1
  done
}

declare -A FIG  # FIG[path,figure] := its value in each round, in round order
declare -A PORT # PORT[path] := where its circuits enter
PATHS=()        # the paths measured, in the order they were started

# median VALUES...: the middle value (the upper one of an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'
}

# word KEY LINE: the value of KEY=... in LINE.
word() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# add PATH FIGURE VALUE: records one round's value.
add() { FIG[$1,$2]="${FIG[$1,$2]:-} $3"; }

# one PATH FIGURE: runs one figure of the traffic tool once through PATH.
one() {
  local path=$1 port=${PORT[$1]} out
  case $2 in
    bulk)
      out=$("$TL_TOOL" bulk --port "$port" --mib "$MIB" --max-seconds 300) || return 1
      add "$path" bulk "$(word mb_per_s "$out")"
      ;;
    rtt)
      out=$("$TL_TOOL" rtt --port "$port" --count "$RTT_COUNT" --max-seconds 300) || return 1
      add "$path" rtt "$(word per_sec "$out")"
      add "$path" rttmed "$(word median_us "$out")"
      ;;
    load)
      out=$("$TL_TOOL" load --port "$port" --count "$LOAD_COUNT" --max-seconds 300) || return 1
      add "$path" loadmed "$(word median_us "$out")"
      add "$path" loadp99 "$(word p99_us "$out")"
      add "$path" loadbulk "$(word bulk_mb_per_s "$out")"
      ;;
    few)
      out=$("$TL_TOOL" many --port "$port" --conns "$FEW" --mib-each "$FEW_MIB_EACH" \
        --max-seconds 300) || return 1
      add "$path" few "$(word mb_per_s "$out")"
      ;;
    many)
      out=$("$TL_TOOL" many --port "$port" --conns "$CONNS" --mib-each "$MIB_EACH" \
        --max-seconds 300) || return 1
      add "$path" many "$(word mb_per_s "$out")"
      ;;
    slowload*)
      out=$("$TL_TOOL" load --port "$port" --count "$SLOW_COUNT" --max-seconds 300) || return 1
      add "$path" "${2}med" "$(word median_us "$out")"
      add "$path" "${2}p99" "$(word p99_us "$out")"
      ;;
    slowbulk*)
      # About five seconds of the link.
      local mib=$(((${2#slowbulk} * 5 + 7) / 8))
      out=$("$TL_TOOL" bulk --port "$port" --mib "$mib" --max-seconds 300) || return 1
      add "$path" "$2" "$(word mb_per_s "$out")"
      ;;
  esac
}

# rounds REPEAT FIGURE...: every figure runs through every path in turn, round
# after round, and the path that goes first moves on each round: a shared
# machine's load changes from minute to minute, and each ratio compares runs
# made side by side. A figure named slowloadR or slowbulkR first sets the link
# to R Mbit/s.
rounds() {
  local repeat=$1 i k n figure path
  shift
  for ((i = 0; i < repeat; i++)); do
    for figure in "$@"; do
      [[ $figure == slow* ]] && shape_rate "${figure##*[a-z]}"
      n=${#PATHS[@]}
      for ((k = 0; k < n; k++)); do
        path=${PATHS[$(((k + i) % n))]}
        [ "$path" = connector ] && [ -n "$connector_note" ] && continue
        [[ $figure == slow* ]] && [ "$path" = direct ] && continue
        [[ $figure == slow* ]] && quiet_link
        one "$path" "$figure" && continue
        [ "$path" = connector ] || tl_fail "the $path path failed"
        connector_note="connector: failed while carrying the benchmark's traffic"
        tl_stop_connectors
      done
    done
  done
}

# quiet_link: waits (up to two minutes) until the shaped classes have carried
# nothing for 300 ms: what a path still held when its figure ended (ssh -L
# holds megabytes) must not share the link with the next figure.
quiet_link() {
  local i last="" now
  for ((i = 0; i < 400; i++)); do
    now=$(tc -s class show dev lo | awk '/^class htb/ { c = $3 } /^ Sent/ { print c, $2 }')
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.3
  done
}

# shape_rate MBIT: both classes at MBIT Mbit/s.
shape_rate() {
  local c
  for c in 1:1 1:2; do
    tc class change dev lo parent 1: classid "$c" htb rate "${1}mbit" quantum 1514 ||
      tl_fail "tc: rate $1 Mbit/s"
  done
}

tl_start_echo
echo "bench: echo server on 127.0.0.1:$ECHO_PORT; ${MIB} MiB bulk, $RTT_COUNT round trips," \
  "$LOAD_COUNT under load, $FEW circuits x $FEW_MIB_EACH MiB, $CONNS circuits x $MIB_EACH MiB;" \
  "$REPEAT rounds"
PORT[direct]=$ECHO_PORT
PATHS+=(direct)

connector_note=""
if tl_start_connectors "$ECHO_PORT" &&
  "$TL_TOOL" rtt --port "$CONN_REMOTE_PORT" --count 10 --max-seconds 20 >/dev/null 2>&1; then
  echo "bench: connectors: tunnel on 127.0.0.1:$CONN_TRANSPORT_PORT," \
    "circuits enter at 127.0.0.1:$CONN_REMOTE_PORT"
  pin "$CONN_REMOTE_PID" 0
  pin "$CONN_HOST_PID" 1
  PORT[connector]=$CONN_REMOTE_PORT
  PATHS+=(connector)
else
  connector_note="connector: not yet runnable (${CONN_WHY:-no traffic passed the tunnel})"
  tl_stop_connectors
fi

tl_start_stunnel_pair "$ECHO_PORT"
pin "$STUNNEL_CLIENT_PID" 0
pin "$STUNNEL_SERVER_PID" 1
echo "bench: stunnel4: plain in at 127.0.0.1:$STUNNEL_PORT"
PORT[stunnel]=$STUNNEL_PORT
PATHS+=(stunnel)

tl_start_sshd
tl_start_ssh_forward "$ECHO_PORT"
pin "$FORWARD_PID" 0
pin "$SSHD_PID" 1
echo "bench: ssh -L: forward at 127.0.0.1:$FORWARD_PORT through sshd on $SSHD_PORT"
PORT[ssh]=$FORWARD_PORT
PATHS+=(ssh)

if [ "$SLOW" != only ]; then
  rounds "$REPEAT" bulk rtt load few many
fi

if [ -n "${PORT[connector]:-}" ] && [ -z "$connector_note" ]; then
  tl_stop_connectors
  FIG[connector,memclient]=$CONN_REMOTE_KB
  FIG[connector,memserver]=$CONN_HOST_KB
fi

# memory PATH CLIENT_PID SERVER_PID: the peak memory of both ends of PATH.
memory() {
  tl_tree_vmhwm_kb "$2"
  FIG[$1,memclient]=$TL_KB
  tl_tree_vmhwm_kb "$3"
  FIG[$1,memserver]=$TL_KB
}
memory stunnel "$STUNNEL_CLIENT_PID" "$STUNNEL_SERVER_PID"
memory ssh "$FORWARD_PID" "$SSHD_PID"

# The slow link. The tunnels that last the whole run start again once lo has
# its new MTU; stunnel4 opens a TLS connection per circuit.
SLOW_FIGURES=()
if [ "$SLOW" != 0 ]; then
  tl_stop "$FORWARD_PID"
  tl_shape_link 1000 "$STUNNEL_TLS_PORT" "$SSHD_PORT"
  tl_start_ssh_forward "$ECHO_PORT"
  pin "$FORWARD_PID" 0
  PORT[ssh]=$FORWARD_PORT
  if [ -n "${PORT[connector]:-}" ] && [ -z "$connector_note" ]; then
    if tl_start_connectors "$ECHO_PORT" &&
      "$TL_TOOL" rtt --port "$CONN_REMOTE_PORT" --count 10 --max-seconds 20 >/dev/null 2>&1; then
      pin "$CONN_REMOTE_PID" 0
      pin "$CONN_HOST_PID" 1
      PORT[connector]=$CONN_REMOTE_PORT
      tl_shape_port "$CONN_TRANSPORT_PORT"
    else
      connector_note="connector: did not start again on the slow link (${CONN_WHY:-no traffic})"
      tl_stop_connectors
    fi
  fi
  for rate in $SLOW_RATES; do
    SLOW_FIGURES+=("slowload$rate" "slowbulk$rate")
  done
  echo "bench: slow link: tunnel hops shaped to $SLOW_RATES Mbit/s; $SLOW_COUNT round trips" \
    "beside bulk; $SLOW_REPEAT rounds"
  rounds "$SLOW_REPEAT" "${SLOW_FIGURES[@]}"
  [ -n "$connector_note" ] || tl_stop_connectors
fi

# ratio A B: the median over the rounds of A's value / B's value in the same
# round, to two places; "-" when either is missing.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then
    echo "-"
    return
  fi
  local -a a=($1) b=($2) r=()
  local j
  for ((j = 0; j < ${#a[@]} && j < ${#b[@]}; j++)); do
    r+=("$(awk -v x="${a[$j]}" -v y="${b[$j]}" 'BEGIN { if (y != 0) printf "%.4f", x / y }')")
  done
  r=(${r[@]})
  if [ ${#r[@]} -eq 0 ]; then
    echo "-"
  else
    printf '%.2f' "$(median "${r[@]}")"
  fi
}

# value VALUES: their median, "-" when there are none.
value() {
  local -a v=($1)
  if [ ${#v[@]} -eq 0 ]; then echo "-"; else median "${v[@]}"; fi
}

row() {
  local label=$1 key=$2
  local d=${FIG[direct,$key]:-} c=${FIG[connector,$key]:-} s=${FIG[stunnel,$key]:-}
  local h=${FIG[ssh,$key]:-}
  printf '%-40s %10s %10s %10s %10s %9s %9s\n' "$label" "$(value "$d")" "$(value "$c")" \
    "$(value "$s")" "$(value "$h")" "$(ratio "$c" "$s")" "$(ratio "$c" "$h")"
}

echo
printf '%-40s %10s %10s %10s %10s %9s %9s\n' figure direct connector stunnel4 "ssh -L" \
  "conn/stun" "conn/ssh"
if [ "$SLOW" != only ]; then
  row "one circuit bulk, MB/s" bulk
  row "round trips per second, 64 B" rtt
  row "round trip median, us" rttmed
  row "RTT under bulk load, median us" loadmed
  row "RTT under bulk load, p99 us" loadp99
  row "bulk beside it (full speed), MB/s" loadbulk
  row "$FEW circuits at once, MB/s" few
  row "$CONNS circuits at once, MB/s" many
  row "peak memory, connecting end, KiB" memclient
  row "peak memory, listening end, KiB" memserver
fi
for rate in $SLOW_RATES; do
  [ ${#SLOW_FIGURES[@]} -gt 0 ] || break
  row "$rate Mbit/s: RTT beside bulk, median us" "slowload${rate}med"
  row "$rate Mbit/s: RTT beside bulk, p99 us" "slowload${rate}p99"
  row "$rate Mbit/s: one circuit bulk, MB/s" "slowbulk$rate"
done
echo
echo "Connecting end: the remote connector, the client stunnel, the ssh client."
echo "Listening end: the host connector, the server stunnel, every sshd process."
echo "Values are medians over the rounds; ratios are the median of each round's connector / comparator:"
echo "above 1 is more throughput, or more time or memory."
if [ ${#SLOW_FIGURES[@]} -gt 0 ]; then
  echo "Mbit/s rows: only the tunnel hop shaped (htb, 100-packet pfifo each way, MTU 1500)."
fi
if [ "$PIN" = 1 ]; then
  echo "Pinned: each connecting end on CPU 0, each listening end on CPU 1, the traffic on the rest."
fi
if [ -n "$connector_note" ]; then
  echo "$connector_note"
fi
