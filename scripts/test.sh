#!/usr/bin/env bash
# The full test command: set-up, a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, every test of both under CTest inside a
# private network namespace, the tests of the threaded parts (engine, registry,
# connect threads, accept admission, IPC, signals) once more under
# ThreadSanitizer, the format check and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_SANITIZE=ON -DCONNECTOR_BENCH=OFF
# ThreadSanitizer: only the threaded tests and the stand-ins they start.
tsan_targets=(engine_wire_test engine_tunnel_test vc_test tunnel_registry_test cmd_filters_engine_test
  connect_threads_test admission_test stream_ipc_test daemon_ctrl_test ipc_notices_test
  ipc_loop_test signals_test lingering_test
  controller_standin manager_standin ipc_daemon_standin)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_TSAN=ON \
  -DCONNECTOR_BENCH=OFF >/dev/null
ninja -C build-tsan "${tsan_targets[@]}"
bash scripts/check_format.sh
python3 scripts/check_layers.py
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=second_deadlock_stack=1
status=0
passed=0
failed=0
skipped=0
for dir in build build-asan build-tsan; do
  echo "== tests in $dir"
  log=$(mktemp)
  exclude=()
  # The ThreadSanitizer tree builds only the threaded tests.
  [ "$dir" = build-tsan ] && exclude=(-E '_NOT_BUILT$|^system\.')
  if ! bash scripts/in_netns.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    "${exclude[@]}" 2>&1 | tee "$log"; then
    status=1
  fi
  # "N% tests passed, F tests failed out of T"
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$summary" ]; then
    f=$(sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    k=$(sed -n '/The following tests did not run:/,/^$/p' "$log" | grep -c '(Skipped)' || true)
    passed=$((passed + t - f - k))
    failed=$((failed + f))
    skipped=$((skipped + k))
  else
    status=1
  fi
  rm -f "$log"
done
bash scripts/run_fuzz.sh 20 || { status=1; failed=$((failed + 1)); }
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
