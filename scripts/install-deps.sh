#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need. Safe to run again; never asks a question.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # fuzzing: libFuzzer needs clang; 16 is the first that compiles std::expected
  clang-16 libclang-rt-16-dev
  # libraries the program links
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-screensaver0-dev libxcb-dpms0-dev libxcb-render0-dev
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev libwebp-dev libdeflate-dev liblz4-dev
  libcurl4-openssl-dev ca-certificates
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  librust-blake3-dev
  # tests
  libgtest-dev libgmock-dev b3sum
  xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-apps x11-utils xauth
  xrestop picom imagemagick python3 procps rxvt-unicode
  # window managers that drive desktops and outputs in the integration tests
  openbox herbstluftwm i3-wm wmctrl xdotool
  # packaging: manual pages, the Debian package and its library dependencies
  scdoc groff-base dpkg-dev file
  # the package's checks: Debian's checker, hardening-check and a differ for
  # two builds that should be the same
  lintian devscripts diffoscope-minimal
  # checks of the service unit and the shell completions
  systemd bash zsh fish
  # benchmarks: the tools we are measured against
  feh xwallpaper hsetroot hyperfine time libjpeg-turbo-progs ffmpeg
)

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
