#!/usr/bin/env bash
# Configures and builds one flavour of the tree: scripts/build.sh [release|asan|tsan] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
case "$flavour" in
  release) dir=${2:-$root/build}; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=${2:-$root/build-asan}; extra=(-DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_BENCH=OFF) ;;
  tsan) dir=${2:-$root/build-tsan}; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_TSAN=ON -DORVEL_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan|tsan] [build-dir]" >&2; exit 2 ;;
esac
cmake -G Ninja -S "$root" -B "$dir" -DORVEL_WERROR=ON "${extra[@]}" >/dev/null
ninja -C "$dir" -j"$(nproc)"
