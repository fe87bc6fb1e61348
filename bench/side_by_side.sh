#!/usr/bin/env bash
# Runs the benchmarks of docs/benchmarks.md's table for two builds, each benchmark for
# one build right after the other, so both meet the machine in the same state:
#   bench/side_by_side.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR OUT_DIR [NAME...]
# Each build dir needs orvel and the bench/ programs built. Every output goes
# to OUT_DIR/<benchmark>.<before|after>.txt; NAMEs pick some benchmarks.
# SHORT=1 runs the long benchmarks with fewer repetitions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { sed -n 2,8p "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
before=$(cd "$1" && pwd) after=$(cd "$2" && pwd) out=$3
shift 3
mkdir -p "$out"
pictures=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$pictures"
}
trap cleanup EXIT

short=${SHORT:-0}
runs() { if [ "$short" = 1 ]; then echo "$2"; else echo "$1"; fi; }

# name: the command, with ORVEL for the build's program and BENCH for its
# bench/ folder. Pictures and clips are made once and kept for both builds.
declare -A commands=(
  [compare_setters]="python3 $here/compare_setters.py --orvel ORVEL --runs $(runs 7 5) --keep $pictures/setters"
  [still]="python3 $here/still_bench.py --orvel ORVEL"
  [daemon]="python3 $here/daemon_bench.py --orvel ORVEL --runs $(runs 9 5) --keep $pictures/daemon"
  [startup]="python3 $here/startup_bench.py --orvel ORVEL --runs $(runs 300 100)"
  [animation]="python3 $here/animation_bench.py --orvel ORVEL --seconds $(runs 10 5)"
  [responsiveness]="python3 $here/responsiveness_bench.py --orvel ORVEL --runs $(runs 15 9) --frame-runs $(runs 5 3) --keep $pictures/responsiveness"
  [frame_store]="python3 $here/frame_store_bench.py --orvel ORVEL --seconds $(runs 10 5) --keep $pictures/frame_store"
  [transition]="python3 $here/transition_bench.py --orvel ORVEL --runs $(runs 10 5)"
  [wayland]="python3 $here/wayland_bench.py --orvel ORVEL --runs $(runs 7 5) --seconds $(runs 10 5) --keep $pictures/wayland"
  [listing]="BENCH/listing_bench"
  [media]="BENCH/media_bench"
  [blend]="BENCH/blend_bench XVFB_PID"
)
order=(startup compare_setters still daemon transition listing media blend animation responsiveness frame_store wayland)
[ $# -eq 0 ] || order=("$@")

start_xvfb() {
  local display_file=$pictures/display
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
}

for name in "${order[@]}"; do
  template=${commands[$name]:?no benchmark called $name}
  if [[ $template == *XVFB_PID* ]] && [ -z "$xvfb_pid" ]; then start_xvfb; fi
  for side in before after; do
    build=$before
    [ "$side" = after ] && build=$after
    command=${template//ORVEL/$build/orvel}
    command=${command//BENCH/$build/bench}
    command=${command//XVFB_PID/$xvfb_pid}
    echo "== $name ($side): $command"
    # shellcheck disable=SC2086 # the command is split into its words on purpose
    env NO_COLOR=1 $command >"$out/$name.$side.txt" 2>&1 || echo "   exit $? (see $out/$name.$side.txt)"
    tail -n 4 "$out/$name.$side.txt" | sed 's/^/   /'
  done
done
