#!/usr/bin/env bash
# The test command: installs what is needed, builds the normal and the
# sanitizer flavours, runs the whole suite in the normal one and under the
# address and undefined-behaviour sanitizers, and the daemon's tests, whose
# daemon loads on worker threads, under the thread sanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --tests
bash scripts/build.sh release
bash scripts/build.sh asan
bash scripts/build.sh tsan

export NO_COLOR=1
jobs=$(nproc)
status=0
# CI shows only the end of this output, so what failed is said again there.
failures=()
scratch_logs=$(mktemp -d)
# A test that fails is run once more, so that one stumble of a machine
# under load does not hide the run's other results; it is still named in
# the summary, and a test that fails twice fails the run.
run_suite() {
  local name=$1 log="$scratch_logs/$1.log"
  shift
  echo "== $name"
  ctest --output-on-failure -j"$jobs" --repeat until-pass:2 "$@" 2>&1 | tee "$log" || {
    status=1
    failures+=("$name: $(sed -n '/The following tests FAILED/,$p' "$log" | tail -n +2 | tr -s ' \t\n' ' ')")
  }
  local stumbled
  # grep finds nothing in a clean run, which is no failure of the script.
  stumbled=$( (grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" || true) |
    sed 's/^.*Test *#[0-9]*: \([^ ]*\).*/\1/' | sort -u | tr '\n' ' ')
  [ -z "$stumbled" ] || failures+=("$name, failed at least once: $stumbled")
}
echo "== formatting (the whole tree as clang-format-14 lays it out)"
bash scripts/format.sh --check || { status=1; failures+=("formatting: scripts/format.sh rewrites the files named above"); }
run_suite "tests (release)" --test-dir build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "tests (address and undefined-behaviour sanitizers)" --test-dir build-asan
# Only the daemon's tests, whose daemon loads on worker threads (the policy's
# tests through the in-memory display included).
# Valgrind cannot run a binary built for the thread sanitizer; the memory
# check has had its run above. CurlLibrary: the daemon's workers may all
# start the first download, and so load libcurl, at once.
TSAN_OPTIONS=halt_on_error=1 \
  run_suite "daemon tests (thread sanitizer)" --test-dir build-tsan \
  -R '^(Daemon|Policy|InFlight|WorkerPool|Loader|FaultInjection|AnimationLoop|ForegroundAnimation|DaemonEwmh|CurlLibrary)' -E 'Memcheck'
echo "== fuzz targets (seed corpora replayed once)"
bash scripts/fuzz.sh 0 || { status=1; failures+=("fuzz targets"); }

# Builds the Debian package from the release build, checks what it holds,
# installs it the way a user would (apt resolves its dependencies), runs the
# installed program and removes the package again.
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
package_installed=0
remove_package() {
  # An install that failed may have left nothing to remove.
  if [ "$package_installed" = 1 ] && dpkg-query -W orvel >/dev/null 2>&1; then
    $SUDO apt-get remove -y -qq orvel </dev/null >/dev/null || echo "could not remove the orvel package" >&2
    package_installed=0
  fi
}

# The loopback web server and X server of the download check, and its folder.
helper_pids=()
helper_scratch=""
stop_helpers() {
  local pid
  for pid in "${helper_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  helper_pids=()
  [ -n "$helper_scratch" ] && rm -rf "$helper_scratch"
  helper_scratch=""
  return 0
}
trap 'stop_helpers; remove_package' EXIT

# The installed program sets the wallpaper from an http:// URL served on
# 127.0.0.1, and the root window shows the served picture. libcurl is loaded
# by name on that first download, so only this proves that the package's
# dependencies bring it.
download_from_loopback() {
  helper_scratch=$(mktemp -d)
  local scratch=$helper_scratch
  mkdir -p "$scratch/www" "$scratch/run" && chmod 700 "$scratch/run" || return 1
  convert -size 64x48 xc:'#3366cc' "$scratch/www/blue.png" || return 1
  python3 -u -m http.server --bind 127.0.0.1 --directory "$scratch/www" 0 >"$scratch/http.log" 2>&1 &
  helper_pids+=($!)
  Xvfb -displayfd 3 -screen 0 320x240x24 -noreset -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
  helper_pids+=($!)
  local port="" display=""
  for _ in $(seq 300); do
    # Either file may not exist yet in the first rounds.
    port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' "$scratch/http.log" 2>/dev/null)
    display=$(tr -d '[:space:]' 2>/dev/null <"$scratch/display")
    [ -n "$port" ] && [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the loopback web server did not start"; cat "$scratch/http.log"; return 1; }
  [ -n "$display" ] || { echo "Xvfb did not start"; return 1; }

  local url="http://127.0.0.1:$port/blue.png" pixel
  env DISPLAY=":$display" HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" XDG_CACHE_HOME="$scratch/cache" \
    XDG_CONFIG_HOME="$scratch/config" /usr/bin/orvel set --mode stretch "$url" >"$scratch/orvel.log" 2>&1 ||
    { echo "installed orvel could not set $url:"; cat "$scratch/orvel.log"; return 1; }
  pixel=$(DISPLAY=":$display" xwd -root -silent | convert xwd:- -format '%[hex:p{10,10}]' info:) || return 1
  [ "$pixel" = "3366CC" ] || { echo "root window shows #$pixel, not the served #3366CC"; return 1; }
  echo "  set from $url: ok"
}

# The installed program maps no Wayland library of its own, and on Wayland
# loads the module from the package's place: asked for a compositor where
# none answers, it is the module's own error that says so.
check_installed_wayland_module() {
  local linked out
  linked=$(ldd /usr/bin/orvel) || return 1
  if grep -q 'libwayland\|libffi' <<<"$linked"; then
    echo "/usr/bin/orvel links the Wayland client libraries:"; echo "$linked"; return 1
  fi
  helper_scratch=$(mktemp -d)
  mkdir -p "$helper_scratch/run" && chmod 700 "$helper_scratch/run" || return 1
  out=$(env -u DISPLAY WAYLAND_DISPLAY=/nonexistent/wayland-9 HOME="$helper_scratch" \
    XDG_RUNTIME_DIR="$helper_scratch/run" XDG_CACHE_HOME="$helper_scratch/cache" \
    XDG_CONFIG_HOME="$helper_scratch/config" /usr/bin/orvel daemon --backend wayland 2>&1) && return 1
  grep -q "Failed to connect to the Wayland compositor at '/nonexistent/wayland-9'" <<<"$out" ||
    { echo "installed orvel did not reach its Wayland module:"; echo "$out"; return 1; }
  echo "  Wayland module: loaded from the package, no Wayland library linked"
}

# Debian's checker must find nothing wrong: no error, no warning. What it
# says at the pedantic and information levels is shown, and docs/packaging.md's
# packaging notes say why each of those is left.
check_lintian() {
  local deb=$1 report found=0
  report=$(lintian --pedantic -I --fail-on error,warning "$deb" 2>&1) || found=1
  # lintian's own advice against running as root is no finding of the package.
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  [ "$found" = 0 ] || { echo "lintian finds errors or warnings in $deb:"; echo "$report"; return 1; }
  [ -z "$report" ] || sed 's/^/  lintian: /' <<<"$report"
  echo "  lintian: no error or warning"
}

# The same commit built again from a copy of the tree at another path and
# depth gives the same package, byte for byte.
check_reproducible() {
  local deb=$1 again
  helper_scratch=$(mktemp -d)
  again="$helper_scratch/another/place/orvel"
  mkdir -p "$again"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$again" || return 1
  cmake -G Ninja -S "$again" -B "$again/build" -DORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DORVEL_TESTS=OFF -DORVEL_BENCH=OFF >/dev/null || return 1
  local rebuilt
  rebuilt=$(bash "$again/scripts/package.sh" "$again/build") || return 1
  if ! cmp -s "$deb" "$rebuilt"; then
    echo "two builds of one commit differ:"
    diffoscope --text - "$deb" "$rebuilt" | head -n 200
    return 1
  fi
  echo "  built again in $again: the same $(sha256sum <"$deb" | cut -c1-16)"
}

check_package() {
  # Both builds of the package date its files to the commit.
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)} || return 1
  export SOURCE_DATE_EPOCH
  local deb
  deb=$(bash scripts/package.sh build) || return 1
  dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Section\|Depends\|Recommends\|Maintainer\):/  &/p'

  local contents
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}') || return 1
  local wanted
  for wanted in ./usr/bin/orvel ./usr/lib/systemd/user/orvel.service \
    ./usr/share/bash-completion/completions/orvel ./usr/share/zsh/vendor-completions/_orvel \
    ./usr/share/fish/vendor_completions.d/orvel.fish ./usr/share/man/man1/orvel.1.gz \
    ./usr/share/man/man5/orvel.toml.5.gz ./usr/share/doc/orvel/orvel.toml.example \
    ./usr/share/doc/orvel/changelog.gz ./usr/share/doc/orvel/copyright \
    "./usr/lib/$(gcc -print-multiarch)/orvel/orvel-wayland.so"; do
    grep -qxF "$wanted" <<<"$contents" || { echo "package lacks $wanted"; return 1; }
  done
  local unit depends
  unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/orvel.service) || return 1
  grep -qx 'ExecStart=/usr/bin/orvel daemon' <<<"$unit" || { echo "packaged unit does not start /usr/bin/orvel"; return 1; }
  depends=$(dpkg-deb -f "$deb" Depends) || return 1
  grep -q 'libc6' <<<"$depends" || { echo "package has no library dependencies"; return 1; }
  grep -q 'libcurl4' <<<"$depends" || { echo "package does not depend on libcurl4, which downloads load"; return 1; }
  for library in libavformat59 libavcodec59 libswscale6 libavutil57; do
    grep -q "$library" <<<"$depends" || { echo "package does not depend on $library, which videos load"; return 1; }
  done
  grep -q 'libwayland-client0' <<<"$depends" || { echo "package does not depend on libwayland-client0, which Wayland loads"; return 1; }
  check_lintian "$deb" || return 1
  check_reproducible "$deb" || return 1
  stop_helpers

  package_installed=1
  # package.sh names the package by its absolute path, as apt wants a file.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$deb" </dev/null >/dev/null || return 1
  local version
  version=$(/usr/bin/orvel --version) || return 1
  echo "  installed: $version"
  [ "$version" = "orvel 0.1.0" ] || { echo "unexpected version: $version"; return 1; }
  # PIE, stack protector, fortified libc calls, RELRO and BIND_NOW. Control
  # flow integrity is marked on a program only when every object linked into
  # it is, and Debian 12's C start files (crt1.o, crti.o) are not, so no
  # program linked here can have it.
  hardening-check --nocfprotection /usr/bin/orvel "/usr/lib/$(gcc -print-multiarch)/orvel/orvel-wayland.so" |
    sed 's/^ /  /' || return 1
  check_installed_wayland_module || return 1
  stop_helpers
  local downloaded=0
  download_from_loopback || downloaded=1
  stop_helpers
  [ "$downloaded" = 0 ] || return 1
  remove_package
}

echo "== Debian package"
if check_package; then echo "  package: ok"; else echo "  package: FAILED"; status=1; failures+=("Debian package"); fi
remove_package
rm -rf "$scratch_logs"
if [ ${#failures[@]} -gt 0 ]; then
  echo "== what failed"
  printf '  %s\n' "${failures[@]}"
fi
exit $status
