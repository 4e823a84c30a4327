#!/usr/bin/env bash
# run_fuzz.sh SECONDS: builds the libFuzzer harnesses with clang and runs each
# for SECONDS on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
if ! ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "fuzz: no harnesses"
  exit 0
fi
buildlog=$(mktemp)
if ! CC=clang-14 CXX=clang++-14 bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONNECTOR_FUZZ=ON -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF >"$buildlog" 2>&1; then
  echo "fuzz: the harnesses do not build"
  grep -E 'error|FAILED' "$buildlog" | head -20
  rm -f "$buildlog"
  exit 1
fi
rm -f "$buildlog"
status=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== fuzz $name for ${secs}s"
  if ! bash scripts/in_netns.sh build-fuzz/fuzz/"$name" -max_total_time="$secs" -rss_limit_mb=2048 \
      -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    tail -40 "$work.log"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
