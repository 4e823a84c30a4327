#!/usr/bin/env bash
# fuzz_long.sh [RUNS | --full] [HARNESS...]: builds the libFuzzer harnesses
# (as run_fuzz.sh does) and runs each for a set number of executions, outside
# the test command: RUNS each (default 200000), or ten million each with
# --full. Each harness starts from its seed corpus in a scratch copy; the
# corpus it grows is kept in build-fuzz/long-corpus/NAME for the next run.
# Prints one line of figures per harness and fails when any harness finds a
# crash, a leak or a time-out (the reproducer is kept in build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=200000
if [ "${1:-}" = "--full" ]; then
  runs=10000000
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
CC=clang-14 CXX=clang++-14 bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONNECTOR_FUZZ=ON -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    names+=("$(basename "$src" .cpp)")
  done
fi
status=0
for name in "${names[@]}"; do
  corpus=build-fuzz/long-corpus/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -rn "fuzz/corpus/$name"/. "$corpus"/ 2>/dev/null || true
  log=build-fuzz/long-$name.log
  start=$(date +%s)
  if bash scripts/in_netns.sh build-fuzz/fuzz/"$name" -runs="$runs" -rss_limit_mb=2048 \
    -timeout=25 -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" "$corpus" \
    >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  secs=$(($(date +%s) - start))
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  echo "fuzz $name: $result, $(stat number_of_executed_units) runs in ${secs}s" \
    "($(stat average_exec_per_sec)/s), coverage ${cov:-?}, corpus $(ls "$corpus" | wc -l)" \
    "files, peak $(stat peak_rss_mb) MB"
  [ "$result" = ok ] || tail -40 "$log"
done
exit $status
