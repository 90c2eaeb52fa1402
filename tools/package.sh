#!/usr/bin/env bash
# package.sh [--source] [OUT]
# Builds the Debian package the way Debian does, with dpkg-buildpackage from
# debian/, in a copy of the sources under OUT (default build/package), and
# leaves OUT/corvatch-tool_<version>_<arch>.deb beside its debug symbols
# (corvatch-tool-dbgsym_...). --source also makes the source package
# (.dsc and .tar.xz) in OUT. Install the package with:
#   sudo apt-get install ./build/package/corvatch-tool_*.deb
# The package is reproducible: every file's time is the release's in
# debian/changelog, and no build folder's path is kept in the binaries, so
# two builds of one tree give the same bytes wherever and whenever they run.
set -euo pipefail
cd "$(dirname "$0")/.."
source=0
if [ "${1:-}" = --source ]; then source=1; shift; fi
out=${1:-build/package}
. tools/deps.sh
# debhelper, dpkg-dev and build-essential (which dpkg-buildpackage checks
# for): the package build (debian/control's
# Build-Depends are the build's packages, which deps.sh has, and debhelper).
corvatch_install_deps debhelper dpkg-dev build-essential

version=$(dpkg-parsechangelog -S Version)
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/src/corvatch-tool-$version
rm -rf "$out/src"
mkdir -p "$work"
# The sources as they are here: a git work tree's files, tracked or new
# (what it ignores, such as build/, stays out), or everything but build/.
# The copies take the time of the copy, as a fresh checkout would: nothing
# in the package may depend on it.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -co --exclude-standard | tar --null --ignore-failed-read -T - -cf - | tar -C "$work" -xmf -
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -C "$work" -xmf -
fi

# Unsigned; binary only unless the source package is asked for.
kind=-b
[ "$source" = 0 ] || kind=
# The package's build runs the test suites unless DEB_BUILD_OPTIONS says
# nocheck; on every core unless it says otherwise.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" ;;
esac
export DEB_BUILD_OPTIONS
(cd "$work" && dpkg-buildpackage -us -uc $kind) >"$out/build.log" 2>&1 \
  || { tail -n 40 "$out/build.log" >&2; echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2; exit 1; }
rm -f "$out"/corvatch-tool*_"$version"* 
mv "$out"/src/corvatch-tool*_"$version"[._]* "$out"/
rm -rf "$out/src"
ls "$out"/corvatch-tool_"$version"_*.deb
