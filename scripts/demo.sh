#!/usr/bin/env bash
# The main job: installs, builds, and sets a generated sample image as the
# wallpaper with `orvel set`. Without a DISPLAY it runs on a private headless
# X server. Leaves a screenshot of the root window in out/root.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh release
mkdir -p out

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  # -displayfd lets the server pick a free display and write its number.
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(tr -d '[:space:]' <"$number_file")"
  rm -f "$number_file"
  echo "Started a headless X server on $DISPLAY"
fi

convert -size 1600x900 -define gradient:angle=135 gradient:'#1d3557-#e76f51' \
  -fill '#f1faee' -draw 'circle 800,450 800,250' -fill '#457b9d' -draw 'rectangle 100,650 1500,720' \
  out/sample.png
./build/orvel set out/sample.png --mode fit
import -window root out/root.png
echo "Screenshot of the root window: out/root.png"
