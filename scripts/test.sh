#!/usr/bin/env bash
# The full test command: set-up, a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, every test of both under CTest inside a
# private network namespace, the format check and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_SANITIZE=ON -DCONNECTOR_BENCH=OFF
bash scripts/check_format.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  bash scripts/in_netns.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done
bash scripts/run_fuzz.sh 20 || status=1
exit $status
