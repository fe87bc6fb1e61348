#!/usr/bin/env bash
# The main job: installs, builds, and sets a generated sample image as the
# wallpaper with `orvel set`. Without a DISPLAY it runs on a private headless
# X server. Leaves a screenshot of the root window in the demo's directory,
# ${XDG_CACHE_HOME:-~/.cache}/orvel-demo (or ORVEL_DEMO_DIR), outside the
# checkout, as root.png.
#
# Then, on a private two-monitor X server (Xorg with the dummy driver, which
# needs root), it runs the daemon and gives each monitor its own picture with
# `orvel set-monitor`; the composite is saved there as two-monitors.png and,
# halved, as screenshot-two-monitors.png, the README's picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --demo
bash scripts/build.sh release
out=${ORVEL_DEMO_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvel-demo}
mkdir -p "$out"

xvfb_pid=""
xorg_pid=""
daemon_pid=""
scratch=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$xorg_pid" ] && kill "$xorg_pid" 2>/dev/null && wait "$xorg_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$scratch" ] && rm -rf "$scratch"
  return 0
}
trap cleanup EXIT

# Starts the X server given as arguments on a free display, which the server
# reports through -displayfd once it accepts clients. Sets started_pid and
# started_display (empty when the server did not come up).
start_x_server() {
  local number_file
  number_file=$(mktemp)
  "$@" -displayfd 3 3>"$number_file" >/dev/null 2>&1 &
  started_pid=$!
  for _ in $(seq 300); do [ -s "$number_file" ] && break; sleep 0.1; done
  started_display=$(tr -d '[:space:]' <"$number_file")
  [ -n "$started_display" ] && started_display=":$started_display"
  rm -f "$number_file"
}

if [ -z "${DISPLAY:-}" ]; then
  start_x_server Xvfb -screen 0 1920x1080x24 -noreset -nolisten tcp
  xvfb_pid=$started_pid
  export DISPLAY=$started_display
  echo "Started a headless X server on $DISPLAY"
fi

convert -size 1600x900 -define gradient:angle=135 gradient:'#1d3557-#e76f51' \
  -fill '#f1faee' -draw 'circle 800,450 800,250' -fill '#457b9d' -draw 'rectangle 100,650 1500,720' \
  "$out/sample.png"
./build/orvel set "$out/sample.png" --mode fit
import -window root "$out/root.png"
echo "Screenshot of the root window: $out/root.png"

# ---- Two monitors ------------------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
  echo "Skipping the two-monitor demo: Xorg with the dummy driver needs root"
  exit 0
fi

scratch=$(mktemp -d)
mkdir -p "$scratch/xorg.conf.d" "$scratch/run" "$scratch/cache" "$scratch/config"
chmod 700 "$scratch/run"
# The dummy driver draws into memory; Virtual leaves room for two 1920x1080
# outputs side by side. Input devices and VT switching are off so the server
# touches nothing of the machine's own console.
cat >"$scratch/xorg.conf" <<'EOF'
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "AutoAddGPU" "false"
    Option "AllowMouseOpenFail" "true"
    Option "DontVTSwitch" "true"
EndSection
Section "Module"
    Disable "glx"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 131072
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 3840 1080
    EndSubSection
EndSection
EOF

start_x_server Xorg -config "$scratch/xorg.conf" -configdir "$scratch/xorg.conf.d" \
  -logfile "$scratch/Xorg.log" -noreset -nolisten tcp -novtswitch -sharevts
xorg_pid=$started_pid
two=$started_display
if [ -z "$two" ]; then
  echo "Xorg with the dummy driver did not start; its log:" >&2
  cat "$scratch/Xorg.log" >&2 || true
  exit 1
fi
echo "Started a two-monitor X server on $two"

# Two 1920x1080 outputs side by side: one mode (60 Hz, small blanking),
# given to DUMMY0 and DUMMY1; the final plain query makes the server poll
# the outputs, as a hot-plug would.
DISPLAY=$two xrandr --newmode demo-1920x1080 138.528 1920 1968 2000 2080 1080 1083 1088 1110 +hsync +vsync
DISPLAY=$two xrandr --addmode DUMMY0 demo-1920x1080
DISPLAY=$two xrandr --addmode DUMMY1 demo-1920x1080
DISPLAY=$two xrandr --output DUMMY0 --mode demo-1920x1080 --pos 0x0 --primary \
  --output DUMMY1 --mode demo-1920x1080 --pos 1920x0
DISPLAY=$two xrandr >/dev/null

session=(env DISPLAY="$two" XDG_RUNTIME_DIR="$scratch/run" XDG_CACHE_HOME="$scratch/cache"
  XDG_CONFIG_HOME="$scratch/config" NO_COLOR=1)
"${session[@]}" ./build/orvel daemon >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do "${session[@]}" ./build/orvel query current >/dev/null 2>&1 && break; sleep 0.1; done

# A wide landscape for the left monitor (fill crops it to 16:9) and a square
# one for the right monitor (fit keeps it whole between black bars).
convert -size 2400x1000 -define gradient:angle=160 gradient:'#0b132b-#5bc0be' \
  -fill '#ffd166' -draw 'circle 1700,300 1700,180' \
  -fill '#1c2541' -draw 'polygon 0,1000 600,420 1100,1000' -draw 'polygon 700,1000 1400,360 2100,1000' \
  -fill '#3a506b' -draw 'polygon 1500,1000 2000,560 2400,900 2400,1000' \
  "$scratch/left.png"
convert -size 1200x1200 -define gradient:angle=45 gradient:'#ef476f-#ffd166' \
  -fill '#073b4c' -draw 'circle 600,600 600,250' -fill '#06d6a0' -draw 'circle 600,600 600,450' \
  "$scratch/right.png"

"${session[@]}" ./build/orvel query monitors
"${session[@]}" ./build/orvel set-monitor DUMMY0 "$scratch/left.png" --mode fill
"${session[@]}" ./build/orvel set-monitor DUMMY1 "$scratch/right.png" --mode fit

DISPLAY=$two import -window root "$out/two-monitors.png"
convert "$out/two-monitors.png" -resize 50% -strip "$out/screenshot-two-monitors.png"
echo "Two-monitor composite: $out/two-monitors.png (halved, as in the README: $out/screenshot-two-monitors.png)"
