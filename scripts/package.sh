#!/usr/bin/env bash
# Makes the Debian package from a release build:
#   scripts/package.sh [build-dir]   -> <build-dir>/orvel_<version>_<arch>.deb
# Every file in it is dated SOURCE_DATE_EPOCH (the commit's time unless set),
# so two builds of one commit give the same bytes wherever they were made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$root/build}" && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    { echo "$root is no git checkout: set SOURCE_DATE_EPOCH to the source's date" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
# Only what the package holds; the tests and benchmarks need not be built.
ninja -C "$dir" orvel orvel_manpages orvel_changelog >"$dir/package-build.log" 2>&1 ||
  { cat "$dir/package-build.log" >&2; exit 1; }
rm -f "$dir"/orvel_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
ls "$dir"/orvel_*.deb
