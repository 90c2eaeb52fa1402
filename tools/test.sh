#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: on a normal build,
# then on one with AddressSanitizer and UndefinedBehaviorSanitizer. Fails on
# any failing test, compiler warning or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# The mingw-w64 resource compiler lets a version test compare our block
# with the one it makes. Qt's SVG module renders the icon's source for the
# test that keeps its pictures in step; the validators, groff, dpkg-dev and
# file check the install tree and the Debian package, debhelper (with
# build-essential, which dpkg-buildpackage checks for) builds the
# package, and lintian judges it and the source package;
# bash-completion runs corvatchctl's completion in its test. ser2net
# is the terminal server the network-port tests reach the simulated device
# through: they start it on ports of their own, and deps.sh leaves the
# service its package brings disabled.
corvatch_install_deps binutils-mingw-w64-x86-64 qt6-svg-dev desktop-file-utils appstream groff-base dpkg-dev debhelper build-essential file lintian \
  bash-completion ser2net

jobs=$(nproc)
# A compiler cache, where the machine has one, lets a later run of the same
# sources (a fresh clone, say) reuse this run's objects: paths are taken
# relative to the tree, so that where the clone lies does not matter. The
# Debian package's builds leave it out (tests/install).
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
fi
export QT_QPA_PLATFORM=offscreen
# Without a session's runtime directory, a private one for this run,
# removed at its end.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
  export XDG_RUNTIME_DIR
fi

# The presets (CMakePresets.json) build into build/normal and
# build/sanitize; the sanitizer preset carries the sanitizers' options.
for preset in normal sanitize; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j"$jobs"
done

echo "=== Windows build under Wine"
bash tools/test-wine.sh
