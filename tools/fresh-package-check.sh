#!/usr/bin/env bash
# The Debian package on a fresh machine, for ../shared/tools/fresh-check.sh's
# FRESH_EXTRA hook (after the README's two commands have run there):
#   FRESH_EXTRA=tools/fresh-package-check.sh bash ../shared/tools/fresh-check.sh
# First REMOVES the build's packages (the compiler, CMake, Qt, the fonts,
# the libraries' -dev packages, debhelper and what only they brought), so
# that `apt-get build-dep ./` must bring everything that
# `dpkg-buildpackage -us -uc -b` needs; builds the package so, in a copy of
# the sources, and has lintian judge it: no error, no warning, and none of
# the info tags that the package build's hardening flags and its stripping
# are there to prevent. Then removes the build's packages again, so that
# installing the package with apt-get must bring everything the program
# needs; then runs corvatch-tool --version and starts the desktop entry's
# Exec line under Xvfb. Meant for a disposable root: it refuses to run
# elsewhere unless given --disposable.
set -euo pipefail
# The project folder: this script's own, or where it is started from when
# fresh-check runs a copy of it from elsewhere.
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$root/tools/package.sh" ] || root=$PWD
cd "$root"
[ -d /fresh-check ] || [ "${1:-}" = --disposable ] \
  || { echo "fresh-package-check: removes packages; run it only in a disposable root (--disposable)" >&2; exit 2; }
export DEBIAN_FRONTEND=noninteractive

remove_build_packages() {
  apt-get purge -y -qq g++ cmake pkg-config debhelper qt6-base-dev qt6-svg-dev libgtest-dev libgmock-dev libelf-dev \
    libudev-dev fonts-liberation >/dev/null 2>&1 || true
  apt-get autoremove --purge -y -qq >/dev/null
}

echo "=== removing the build's packages"
remove_build_packages
for p in g++ cmake debhelper qt6-base-dev; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "still installed before apt-get build-dep: $p (the check proves less)"
  fi
done

echo "=== apt-get build-dep ./ and dpkg-buildpackage -us -uc -b"
apt-get build-dep -y -qq ./ >/tmp/build-dep.log 2>&1 || { tail -n 20 /tmp/build-dep.log; echo "FAIL: apt-get build-dep ./"; exit 1; }
version=$(dpkg-parsechangelog -S Version)
rm -rf /tmp/package && mkdir -p "/tmp/package/corvatch-tool-$version"
tar --exclude=./build --exclude=./.git -cf - . | tar -C "/tmp/package/corvatch-tool-$version" -xf -
(cd "/tmp/package/corvatch-tool-$version" && dpkg-buildpackage -us -uc -b) >/tmp/package/build.log 2>&1 \
  || { tail -n 40 /tmp/package/build.log; echo "FAIL: dpkg-buildpackage -us -uc -b"; exit 1; }
deb=$(readlink -f /tmp/package/corvatch-tool_"$version"_*.deb)

echo "=== lintian"
apt-get install -y -qq --no-install-recommends lintian >/dev/null
lint=$(lintian --display-info "$deb" 2>&1) || { echo "$lint"; echo "FAIL: lintian did not run"; exit 1; }
echo "$lint"
if grep -E '^[EW]: |hardening-no-|binary-has-unneeded-section' <<<"$lint" >/dev/null; then
  echo "FAIL: lintian reports the tags above"
  exit 1
fi

echo "=== removing the build's packages again"
apt-get install -y -qq --no-install-recommends x11-utils >/dev/null   # xwininfo, for the window check
remove_build_packages
for p in libqt6widgets6 libqt6gui6 fonts-liberation; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "still installed before the package: $p (the check proves less)"
  fi
done

echo "=== apt-get install ./$(basename "$deb")"
(cd /tmp/package && apt-get install -y -qq "./$(basename "$deb")")
for p in corvatch-tool libqt6widgets6 fonts-liberation; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || { echo "FAIL: $p not installed"; exit 1; }
done

echo "=== corvatch-tool --version"
version=$(corvatch-tool --version)
echo "$version"
want=$(sed -n 's/^project(CorvatchTool VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "$(head -n 1 <<<"$version")" = "corvatch-tool (Corvatch Tool) $want" ] || { echo "FAIL: not version $want"; exit 1; }

echo "=== the desktop entry's Exec line under Xvfb"
desktop=/usr/share/applications/com.ondrask.CorvatchTool.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
echo "Exec=$exec_line"
cat >/tmp/start-entry.sh <<EOS
CORVATCH_COM1=sim $exec_line &
pid=\$!
for i in \$(seq 50); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Corvatch Tool"'; then
    xwininfo -root -tree | grep '"Corvatch Tool"'
    kill -TERM \$pid; wait \$pid; exit 0
  fi
  kill -0 \$pid 2>/dev/null || { echo "FAIL: the program ended"; exit 1; }
  sleep 0.2
done
echo "FAIL: no window named Corvatch Tool"; kill -TERM \$pid; exit 1
EOS
xvfb-run -a bash /tmp/start-entry.sh
echo "fresh-package-check: ok"
