#!/usr/bin/env bash
# Builds Qt 6 for 64-bit Windows (mingw-w64, posix threads) from Debian's
# own qt6-base source package, with only what the Windows programs need:
# Core, Gui, Widgets, Test, the "windows" platform plugin and the
# "windowsvista" style, with bundled zlib, png, freetype, harfbuzz and pcre2.
#
#   bash tools/build-qt-windows.sh          # prints the prefix when done
#
# The result goes to a cache outside the tree, keyed by Qt's version and a
# digest of the configure options:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/corvatch/qt6-windows-6.4.2-<digest>
# and a link qt6-windows-6.4.2 beside it names the newest. When the prefix
# is present and whole (its stamp file written after a finished install),
# the script does nothing. The first build takes 40 to 60 minutes on two
# cores; it runs at the lowest priority. The cross build runs the host's
# moc, rcc and uic, so the host's Qt (qt6-base-dev, the same 6.4.2) is
# installed too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/deps.sh

qt_version=6.4.2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/corvatch
work=${CORVATCH_QT_WORK:-$cache/qt6-windows-work}
jobs=${CORVATCH_QT_JOBS:-$(nproc)}

qt_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=ON
  -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_opengl=OFF -DINPUT_opengl=no
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF
  -DFEATURE_freetype=ON -DFEATURE_harfbuzz=ON -DFEATURE_png=ON
  -DFEATURE_jpeg=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
  # Debian's "+dfsg" source lacks the tablet headers; its patches build
  # androiddeployqt even for a cross build; the DirectWrite font database
  # is built only with Direct2D on (its separate plugin is not wanted).
  -DFEATURE_tabletevent=OFF -DFEATURE_androiddeployqt=OFF
  -DFEATURE_direct2d=ON -DFEATURE_direct2d1_1=OFF
)
digest=$(printf '%s\n' "$qt_version" "${qt_options[@]}" | sha256sum | cut -c1-12)
prefix=$cache/qt6-windows-$qt_version-$digest
stamp=$prefix/.corvatch-complete

if [ -f "$stamp" ] && [ -f "$prefix/lib/cmake/Qt6/qt.toolchain.cmake" ] &&
  [ -f "$prefix/plugins/platforms/qwindows.dll" ]; then
  ln -sfn "$(basename "$prefix")" "$cache/qt6-windows-$qt_version"
  echo "$prefix"
  exit 0
fi

corvatch_install_deps g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  ninja-build dpkg-dev qt6-base-dev qt6-base-dev-tools

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev)
case "$host_qt" in
  "$qt_version"*) ;;
  *) echo "build-qt-windows: the host's Qt is $host_qt; the cross build needs $qt_version" >&2; exit 1 ;;
esac

mkdir -p "$work"
src=$(find "$work" -maxdepth 1 -type d -name "qt6-base-$qt_version*" | head -n1)
if [ -z "$src" ]; then
  echo "=== qt6-base source"
  # apt-get source needs a deb-src entry: add one for the configured
  # mirror when there is none.
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    mirror=$(grep -rhsE '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1 | awk '{print $2}')
    mirror=${mirror:-http://deb.debian.org/debian}
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" | "${sudo[@]}" tee /etc/apt/sources.list.d/corvatch-src.sources >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
  (cd "$work" && apt-get source -qq "qt6-base=$qt_version*" >/dev/null 2>&1 || apt-get source -qq qt6-base >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name "qt6-base-$qt_version*" | head -n1)
fi
[ -n "$src" ] || { echo "build-qt-windows: no qt6-base $qt_version source in $work" >&2; exit 1; }

# A plain mingw toolchain with the compiler's runtime as DLLs (Qt's DLLs
# and the programs share one C++ runtime).
toolchain=$work/mingw-shared.cmake
cat >"$toolchain" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR /usr/bin/x86_64-w64-mingw32-ar)
set(CMAKE_RANLIB /usr/bin/x86_64-w64-mingw32-ranlib)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

build=$work/build-$digest
echo "=== configure ($build)"
rm -rf "$prefix"
cmake -G Ninja -S "$src" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_INSTALL_PREFIX="$prefix" "${qt_options[@]}" >"$work/configure-$digest.log" 2>&1 ||
  { tail -n 40 "$work/configure-$digest.log" >&2; exit 1; }

echo "=== build (40 to 60 minutes on two cores; log: $work/build-$digest.log)"
nice -n 19 cmake --build "$build" -j"$jobs" >"$work/build-$digest.log" 2>&1 ||
  { grep -m5 -B2 -A8 'FAILED' "$work/build-$digest.log" >&2 || tail -n 40 "$work/build-$digest.log" >&2; exit 1; }

echo "=== install"
cmake --install "$build" >/dev/null
touch "$stamp"
ln -sfn "$(basename "$prefix")" "$cache/qt6-windows-$qt_version"
echo "$prefix"
