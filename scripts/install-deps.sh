#!/usr/bin/env bash
# Installs the Debian 12 packages that building orvel needs, and with
#   --demo   also what scripts/demo.sh runs (headless X servers, ImageMagick),
#   --tests  also what the tests, the fuzzers, the package checks and the
#            benchmarks run (the demo's packages among them).
# Safe to run again; never asks a question.
set -euo pipefail

usage() { echo "usage: $0 [--demo] [--tests]" >&2; exit 2; }

build_packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # libraries the program links
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-screensaver0-dev libxcb-dpms0-dev libxcb-render0-dev
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev libwebp-dev libdeflate-dev liblz4-dev
  libcurl4-openssl-dev ca-certificates
  # headers only: FFmpeg is loaded when the first video is opened
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  librust-blake3-dev
  # the Wayland client library and the protocol descriptions its glue is
  # generated from
  libwayland-dev wayland-protocols
  # the default build compiles the tests too
  libgtest-dev libgmock-dev
  # manual pages, and the Debian package of scripts/package.sh with its
  # library dependencies
  scdoc dpkg-dev file
)

# The demo sets its pictures on a private Xvfb, and with root on a private
# two-monitor Xorg (the dummy driver, arranged with xrandr); ImageMagick
# draws the pictures and takes the screenshots.
demo_packages=(
  xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils imagemagick
)

test_packages=(
  # fuzzing: libFuzzer needs clang; 16 is the first that compiles std::expected
  clang-16 libclang-rt-16-dev
  # scripts/check.sh: the formatter, and the linter that parses this tree
  clang-format-14 clang-tidy-16
  # tests: X clients, tools and programs the integration tests start
  # (ffmpeg makes the video tests' clips)
  ffmpeg b3sum faketime x11-apps x11-utils xauth xrestop picom python3 procps rxvt-unicode tint2
  # window managers that drive desktops and outputs in the integration tests
  openbox herbstluftwm i3-wm bspwm wmctrl xdotool
  # Wayland compositors (sway with layer shell, weston without; weston's
  # demo clients give sway a window to go fullscreen) and grim, which reads
  # back what an output shows
  sway grim weston
  # the manual pages are rendered to check them
  groff-base
  # the package's checks: Debian's checker, hardening-check and a differ for
  # two builds that should be the same
  lintian devscripts diffoscope-minimal
  # checks of the service unit and the shell completions
  systemd bash zsh fish
  # benchmarks: the tools we are measured against
  feh xwallpaper hsetroot swaybg mpv hyperfine time libjpeg-turbo-progs ffmpeg
)

packages=("${build_packages[@]}")
for option in "$@"; do
  case "$option" in
    --demo) packages+=("${demo_packages[@]}") ;;
    --tests) packages+=("${demo_packages[@]}" "${test_packages[@]}") ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
