#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format)
bad=0
while IFS= read -r f; do
  if ! diff -q <("$fmt" --style=file "$f") "$f" >/dev/null; then
    echo "format: $f needs clang-format"
    bad=1
  fi
done < <(git ls-files '*.cpp' '*.h' 2>/dev/null; git ls-files --others --exclude-standard '*.cpp' '*.h' 2>/dev/null)
exit $bad
