#!/usr/bin/env bash
# The quick check between edits, a few minutes: the formatting of the whole
# tree, the linter on the files changed, then the release build and its
# tests. scripts/test.sh stays the full gate (sanitizers, fuzzers, package).
#
#   scripts/check.sh [--fix] [--base COMMIT] [-- CTEST-ARGUMENTS...]
#
# "Changed" is measured against COMMIT (default: where this branch left
# main, or HEAD without a main), working tree included; new files count
# once git knows of them (git add -N). --fix lays the files out as the
# formatter wants them instead of failing on them. Arguments after --
# go to ctest, e.g. -- -R 'Connection|Owned'.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() { echo "usage: $0 [--fix] [--base COMMIT] [-- CTEST-ARGUMENTS...]" >&2; exit 2; }
fix=0
base=""
ctest_arguments=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fix) fix=1 ;;
    --base) [ $# -ge 2 ] || usage; base=$2; shift ;;
    --) shift; ctest_arguments=("$@"); break ;;
    *) usage ;;
  esac
  shift
done
[ -n "$base" ] || base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
jobs=${JOBS:-$(nproc)}
build=$root/build
for tool in clang-format-14 clang-tidy-16; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh --tests installs it" >&2; exit 2; }
done

status=0
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' |
  grep -E '\.(cpp|hpp)$' || true)
echo "== ${#changed[@]} changed C++ files since $(git rev-parse --short "$base")"

echo "== format"
# The whole tree is kept laid out as the formatter lays it out.
if [ "$fix" = 1 ]; then
  bash scripts/format.sh
elif ! bash scripts/format.sh --check; then
  echo "scripts/check.sh --fix (or scripts/format.sh) lays these files out"
  status=1
fi

echo "== build"
cmake -G Ninja -S "$root" -B "$build" -DORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j"$jobs"

echo "== lint"
# Only sources have compile commands; a changed header is linted through
# the sources that include it among those changed.
sources=()
for file in "${changed[@]}"; do
  [[ $file == *.cpp ]] && sources+=("$file")
done
if [ ${#sources[@]} -gt 0 ]; then
  findings=$(printf '%s\0' "${sources[@]}" |
    xargs -0 -n 4 -P "$jobs" clang-tidy-16 -p "$build" --quiet 2>/dev/null | grep -E '(warning|error):' -A2 || true)
  if [ -n "$findings" ]; then
    echo "$findings"
    status=1
  fi
fi

echo "== tests (release)"
NO_COLOR=1 ctest --test-dir "$build" -j"$jobs" --output-on-failure "${ctest_arguments[@]}" || status=1

[ "$status" = 0 ] && echo "== check passed" || echo "== check FAILED"
exit $status
