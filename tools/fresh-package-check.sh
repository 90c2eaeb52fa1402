#!/usr/bin/env bash
# The Debian package on a fresh machine, for ../shared/tools/fresh-check.sh's
# FRESH_EXTRA hook (after the README's two commands have run there):
#   FRESH_EXTRA=tools/fresh-package-check.sh bash ../shared/tools/fresh-check.sh
# Builds the package and has lintian judge it: no error, no warning, and
# none of the info tags that the package build's hardening flags and its
# stripping are there to prevent. Then REMOVES the build's packages (Qt, the fonts,
# the libraries' -dev packages and what only they brought), so that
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

echo "=== package"
bash tools/package.sh
deb=$(readlink -f build/package/corvatch-tool_*.deb)
cp "$deb" /tmp/
deb=/tmp/$(basename "$deb")

echo "=== lintian"
apt-get install -y -qq --no-install-recommends lintian >/dev/null
lint=$(lintian --display-info "$deb" 2>&1) || { echo "$lint"; echo "FAIL: lintian did not run"; exit 1; }
echo "$lint"
if grep -E '^[EW]: |hardening-no-|binary-has-unneeded-section' <<<"$lint" >/dev/null; then
  echo "FAIL: lintian reports the tags above"
  exit 1
fi

echo "=== removing the build's packages"
apt-get install -y -qq --no-install-recommends x11-utils >/dev/null   # xwininfo, for the window check
apt-get purge -y -qq qt6-base-dev qt6-svg-dev libgtest-dev libgmock-dev libelf-dev libudev-dev fonts-liberation \
  >/dev/null 2>&1 || true
apt-get autoremove --purge -y -qq >/dev/null
for p in libqt6widgets6 libqt6gui6 fonts-liberation; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "still installed before the package: $p (the check proves less)"
  fi
done

echo "=== apt-get install ./$(basename "$deb")"
(cd /tmp && apt-get install -y -qq "./$(basename "$deb")")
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
