#!/usr/bin/env bash
# The test command: installs what is needed, builds the normal and the
# sanitizer flavours, runs the whole suite in the normal one and under the
# address and undefined-behaviour sanitizers, and the daemon's tests, whose
# daemon loads on worker threads, under the thread sanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/build.sh asan
bash scripts/build.sh tsan

export NO_COLOR=1
jobs=$(nproc)
status=0
echo "== tests (release)"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
echo "== daemon tests (thread sanitizer)"
# Valgrind cannot run a binary built for the thread sanitizer; the memory
# check has had its run above.
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R '^(Daemon|Loader|FaultInjection|AnimationLoop|ForegroundAnimation|DaemonEwmh)' -E 'Memcheck' || status=1
echo "== fuzz targets (seed corpora replayed once)"
bash scripts/fuzz.sh 0 || status=1

# Builds the Debian package from the release build, checks what it holds,
# installs it the way a user would (apt resolves its dependencies), runs the
# installed program and removes the package again.
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
package_installed=0
remove_package() {
  if [ "$package_installed" = 1 ]; then
    $SUDO apt-get remove -y -qq orvel </dev/null >/dev/null || echo "could not remove the orvel package" >&2
    package_installed=0
  fi
}
trap remove_package EXIT

check_package() {
  rm -f build/orvel_*.deb
  (cd build && cpack -G DEB >cpack.log 2>&1) || { cat build/cpack.log; return 1; }
  local deb
  deb=$(ls build/orvel_*.deb) || return 1
  dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Section\|Depends\|Recommends\):/  &/p'

  local contents
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}') || return 1
  local wanted
  for wanted in ./usr/bin/orvel ./usr/lib/systemd/user/orvel.service \
    ./usr/share/bash-completion/completions/orvel ./usr/share/zsh/vendor-completions/_orvel \
    ./usr/share/fish/vendor_completions.d/orvel.fish ./usr/share/man/man1/orvel.1 \
    ./usr/share/man/man5/orvel.toml.5 ./usr/share/doc/orvel/orvel.toml.example; do
    grep -qxF "$wanted" <<<"$contents" || { echo "package lacks $wanted"; return 1; }
  done
  local unit depends
  unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/orvel.service) || return 1
  grep -qx 'ExecStart=/usr/bin/orvel daemon' <<<"$unit" || { echo "packaged unit does not start /usr/bin/orvel"; return 1; }
  depends=$(dpkg-deb -f "$deb" Depends) || return 1
  grep -q 'libc6' <<<"$depends" || { echo "package has no library dependencies"; return 1; }

  package_installed=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$root/$deb" </dev/null >/dev/null || return 1
  local version
  version=$(/usr/bin/orvel --version) || return 1
  echo "  installed: $version"
  [ "$version" = "orvel 0.1.0" ] || { echo "unexpected version: $version"; return 1; }
  remove_package
}

echo "== Debian package"
if check_package; then echo "  package: ok"; else echo "  package: FAILED"; status=1; fi
remove_package
exit $status
