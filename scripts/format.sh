#!/usr/bin/env bash
# Lays out every C++ file of the tree as .clang-format says, with Debian's
# clang-format-14; with --check it changes nothing, names each file that is
# not laid out so, and fails when there is one.
#
#   scripts/format.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format-14 >/dev/null || { echo "clang-format-14 is missing: scripts/install-deps.sh --tests installs it" >&2; exit 2; }
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
  'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for file in "${files[@]}"; do
    clang-format-14 --dry-run --Werror "$file" 2>/dev/null || unformatted+=("$file")
  done
  [ ${#unformatted[@]} -eq 0 ] && exit 0
  printf 'not formatted: %s\n' "${unformatted[@]}"
  exit 1
fi
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 clang-format-14 -i
