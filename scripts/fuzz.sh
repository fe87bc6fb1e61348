#!/usr/bin/env bash
# Runs every fuzz target for a bounded time:
#   scripts/fuzz.sh [seconds-per-target] [target...]
# With 0 seconds each target only replays its seed corpus once, which is how
# the test command keeps the targets building and the seeds passing.
# Builds the clang flavour into build-fuzz/ (ORVEL_FUZZ_BUILD_DIR overrides),
# writes the seed corpora there, runs the targets ORVEL_FUZZ_JOBS at a time
# (default 2) and prints the executions of each target and every crash, leak,
# time-out or out-of-memory input kept. Exits 1 when anything was found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
dir=${ORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${ORVEL_FUZZ_JOBS:-2}

all_targets=(png jpeg gif webp exif gif_anim apng webp_anim command response nivo_event config state screen_record cache_index
             index_page github_listing)
targets=("${@:-${all_targets[@]}}")

# The longest input worth trying: decoders get room for a few small frames,
# the text formats for a screenful of text.
max_len() {
  case "$1" in
    png | jpeg | gif | webp | gif_anim | apng | webp_anim) echo 16384 ;;
    index_page | github_listing | config) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# The dictionary of chunk and marker names a target's mutations draw on.
dictionary() {
  case "$1" in
    png | apng) echo png ;;
    jpeg) echo jpeg ;;
    gif | gif_anim) echo gif ;;
    webp | webp_anim) echo webp ;;
    exif) echo exif ;;
  esac
}

CC=${CC:-clang-16} CXX=${CXX:-clang++-16} cmake -G Ninja -S "$root" -B "$dir" -DORVEL_FUZZ=ON -DORVEL_TESTS=OFF \
  -DORVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" -j"$jobs" fuzz_all
"$dir/fuzz/make_corpus" "$dir/corpus"

run_target() {
  local target=$1
  local corpus=$dir/corpus/$target findings=$dir/findings/$target
  mkdir -p "$corpus" "$findings"
  local started=$SECONDS
  local budget=(-max_total_time="$seconds")
  [ "$seconds" = 0 ] && budget=(-runs=0)
  local words=()
  local dict
  dict=$(dictionary "$target")
  [ -n "$dict" ] && words=(-dict="$root/fuzz/dicts/$dict.dict")
  # Leaks are findings too; the sanitizers' own exit codes make libFuzzer stop.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/fuzz/fuzz_$target" "$corpus" "${budget[@]}" "${words[@]}" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len "$target")" -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$dir/findings/$target.log" 2>&1 || true
  echo $((SECONDS - started)) >"$dir/findings/$target.seconds"
}

rm -rf "$dir/findings"
mkdir -p "$dir/findings"
running=0
for target in "${targets[@]}"; do
  [ -x "$dir/fuzz/fuzz_$target" ] || { echo "unknown fuzz target: $target" >&2; exit 2; }
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-16s %14s %8s %8s %8s  %s\n' target executions seconds exec/s coverage findings
for target in "${targets[@]}"; do
  log=$dir/findings/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # The edges the last status line reports covered.
  edges=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)
  took=$(cat "$dir/findings/$target.seconds" 2>/dev/null || true)
  found=$(find "$dir/findings/$target" -type f | sort | tr '\n' ' ')
  printf '%-16s %14s %8s %8s %8s  %s\n' "$target" "${runs:-?}" "${took:-?}" "${rate:-?}" "${edges:-?}" "${found:-none}"
  if [ -n "$found" ]; then
    status=1
  elif [ -z "$runs" ]; then
    # No final statistics: the fuzzer died without saving an input.
    echo "  $target stopped without its statistics; see $log" >&2
    status=1
  fi
done
exit $status
