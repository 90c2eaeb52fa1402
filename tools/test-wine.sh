#!/usr/bin/env bash
# The Windows build, verified under Wine: cross-builds the non-widget layers
# (port, Windows driver, protocol, simulated device, version reader) with
# mingw-w64, runs their tests under Wine, then drives the Windows driver
# through Wine's COM ports from the Linux side (pseudo-terminals, and the
# simulated device's pty server built for Linux).
#
#   bash tools/test-wine.sh           # build folder: build/wine (CORVATCH_WINE_BUILD to change)
#
# Wine gets a prefix of its own in the build folder, is quiet, keeps its
# server's output in wineserver.log, and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/deps.sh
. tests/win32/wine-prefix.sh
corvatch_install_deps g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64

build=${CORVATCH_WINE_BUILD:-$root/build/wine}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc)
toolchain=$root/cmake/toolchain-mingw64.cmake
ports=$build/ports
mkdir -p "$ports"
# The server prints its object tables when stopped; keep one run's worth.
: >"$build/wineserver.log"

use_wine_prefix "$build"
trap stop_wine EXIT

echo "=== GoogleTest for mingw-w64"
if [ ! -f "$build/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$build/gtest" >/dev/null
  cmake --build "$build/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$build/gtest-build" >/dev/null
fi

echo "=== Wine prefix and COM ports"
# COM1..COM9 lead to links in $ports, which each test points at the
# terminal it makes; a link that is absent is a missing port. Mapping all
# nine keeps Wine from giving any of them to a serial device of this
# machine; the higher numbers it gives them lead nowhere (start_wine). The
# mapping is read when the server starts, hence the restart.
stop_wine
start_wine
for n in 1 2 3 4 5 6 7 8 9; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$ports/com$n" /f </dev/null >/dev/null 2>&1
done
stop_wine
start_wine

echo "=== Windows build (mingw-w64, no user interface)"
# The "windows" preset (CMakePresets.json), built here beside the Wine
# prefix; it takes -O2 rather than Release's -O3: at -O3 GCC 12 reports a
# false -Wrestrict inside std::string code, which -Werror would turn into a
# failed build.
cmake --preset windows -B "$build/cross" -DGTest_DIR="$build/gtest/lib/cmake/GTest" >/dev/null
cmake --build "$build/cross" -j"$jobs"

echo "=== Linux side (pty server and harness)"
cmake -S tests/win32/host -B "$build/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVATCH_WERROR=ON >/dev/null
cmake --build "$build/host" -j"$jobs"

echo "=== tests under Wine"
# The windows test preset's settings, given by hand: with --preset, ctest
# would look in the preset's own folder, not in this one.
ctest --test-dir "$build/cross" --output-on-failure -j"$jobs" --timeout 300

echo "=== the Windows driver and corvatchctl on Wine's COM ports"
CORVATCH_WINE_PROBE="$build/cross/tests/win32/corvatch_probe.exe" CORVATCH_WINE_PORTS="$ports" \
  CORVATCH_WINE_CTL="$build/cross/src/ctl/corvatchctl.exe" \
  timeout 600 "$build/host/wine_port_test"

# The window for Windows, when Qt for Windows has been built (one line
# saying it was skipped otherwise).
stop_wine
CORVATCH_WINE_BUILD=$build CORVATCH_SIM_PROGRAM=$build/host/sim/corvatch-sim bash tools/test-wine-ui.sh
