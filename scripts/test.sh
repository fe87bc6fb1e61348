#!/usr/bin/env bash
# The test command: installs what is needed, builds the normal and the
# sanitizer flavour, and runs the whole suite in both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/build.sh asan

export NO_COLOR=1
jobs=$(nproc)
status=0
echo "== tests (release)"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
exit $status
