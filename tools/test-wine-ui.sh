#!/usr/bin/env bash
# The Windows window under Wine, a stage of tools/test-wine.sh that runs
# only when Qt for Windows has been built (tools/build-qt-windows.sh, most
# of an hour, once); otherwise it says so in one line and passes.
#
#   bash tools/test-wine-ui.sh      # after tools/test-wine.sh, in its build folder
#
# 1. builds the Windows programs against that Qt: the window
#    (CorvatchTool.exe), corvatchctl.exe and the window's tests;
# 2. runs the window's test suite under Wine on a virtual X display, with
#    Qt's Windows platform plugin;
# 3. drives CorvatchTool.exe end to end through COM12, a port above nine
#    made as Windows has one, which leads to a pseudo-terminal served by
#    the Linux simulated device: real X input chooses COM12, ticks "Open"
#    and, once the device has been pulled out and plugged back in (ended
#    and started again on a new terminal) and asked again, programs 300
#    baud 7O; the trace and the device's own answer to corvatchctl.exe
#    confirm it; corvatchctl.exe watch sees the device go and come back;
#    then starts it on a terminal server given
#    as its port argument (rfc2217://), whose device's details come back;
#    screenshots are kept in BUILD/ui-stage;
# 4. installs the Windows installer silently, checks its files and keys,
#    runs the installed programs, and uninstalls it again.
# (corvatchctl.exe's statuses against the simulated device are the Wine
# port harness's, in tools/test-wine.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

qt=${CORVATCH_QT_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/corvatch/qt6-windows-6.4.2}
if [ ! -f "$qt/.corvatch-complete" ]; then
  echo "=== Windows window under Wine: skipped, no Qt for Windows at $qt (bash tools/build-qt-windows.sh builds it, most of an hour)"
  exit 0
fi
qt=$(cd "$qt" && pwd -P)

. tools/deps.sh
. tests/win32/wine-prefix.sh
corvatch_install_deps g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xvfb xauth xdotool \
  x11-apps imagemagick nsis zip

build=${CORVATCH_WINE_BUILD:-$root/build/wine}
build=$(cd "$build" && pwd)
[ -f "$build/gtest/lib/cmake/GTest/GTestConfig.cmake" ] && [ -d "$build/prefix" ] || {
  echo "test-wine-ui: run bash tools/test-wine.sh first (GoogleTest for mingw-w64 and the Wine prefix)" >&2
  exit 1
}
jobs=$(nproc)
use_wine_prefix "$build"

echo "=== Windows programs with the window (mingw-w64, Qt for Windows)"
cmake --preset windows -B "$build/qt" -DCORVATCH_BUILD_UI=ON -DCORVATCH_QT_PREFIX="$qt" \
  -DGTest_DIR="$build/gtest/lib/cmake/GTest" >/dev/null
# The layers' own tests ran in the build without Qt; here the programs and
# the window's tests.
cmake --build "$build/qt" -j"$jobs" --target CorvatchTool corvatchctl ui_main_test ui_window_icon_test ui_status_bar_test

# Programs in the build tree find Qt's and the compiler's libraries here;
# Qt finds its plugins beside its libraries. (Wine keeps the QT_ variables
# of this side for its own use: a Windows program sees one only when it is
# given as WINEQT_..., so QT_QPA_PLATFORM and the like never reach it.)
winpath=
while IFS= read -r dir; do
  [ -n "$dir" ] && winpath+="${winpath:+;}Z:${dir//\//\\}"
done <"$build/qt/windows-dll-dirs.txt"
export WINEPATH=$winpath

echo "=== the installer (tools/package-windows.sh)"
CORVATCH_WINDOWS_PACKAGE_BUILD=$build/package CORVATCH_WINDOWS_CROSS=$build/qt CORVATCH_QT_PREFIX=$qt \
  bash tools/package-windows.sh

# The rest needs a display: Wine draws Qt's windows on a virtual X server.
stop_wine
trap stop_wine EXIT
xvfb-run -a -s "-screen 0 1024x768x24" bash "$root/tests/win32/ui/stage.sh" "$build"
