#!/usr/bin/env bash
# The Windows programs under Wine, as figures; it judges nothing.
#
#   bash bench/wine-bench.sh [RUNS]        # default 15 runs of each figure
#
# (a) The reply's quiet period: corvatchctl.exe query, run RUNS times
#     against the simulated device (corvatch-sim, built for Linux) on a
#     pseudo-terminal that Wine's COM1 leads to, each run with a trace. From
#     the trace's times: the quiet period (the reply's last bytes read to
#     the port let go: the protocol's floor is its 100 ms), the exchange
#     (the query sent to the port let go, beside its floor: the device's
#     5 ms latency, the reply's bytes at 19200 baud, the 100 ms quiet), and
#     the whole run of the process. Median, least and most of each.
# (b) Start-up, when the Qt for Windows of tools/build-qt-windows.sh is
#     there: CorvatchTool.exe beside SameWidgets.exe (bench/wine: a window
#     with the main window's widgets, built with the same Qt, doing nothing
#     else), launched by turns under Xvfb: milliseconds from launch to the
#     first window mapped (as the X server reports it) and the peak resident
#     memory of the Wine process that runs it, median of RUNS each. Without
#     that Qt, one line says this part was skipped.
#
# Everything is built in build/wine-bench (CORVATCH_WINE_BENCH_BUILD to
# change), with a Wine prefix of its own; Wine's COM ports lead only to the
# bench's own terminal, never to a device of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-15}
case $runs in '' | *[!0-9]* | 0) echo "usage: bench/wine-bench.sh [RUNS]" >&2; exit 2 ;; esac

. tools/deps.sh
. tests/win32/wine-prefix.sh
corvatch_install_deps g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xvfb xauth x11-utils

build=${CORVATCH_WINE_BENCH_BUILD:-$root/build/wine-bench}
mkdir -p "$build/ports"
build=$(cd "$build" && pwd)
ports=$build/ports
qt=${CORVATCH_QT_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/corvatch/qt6-windows-6.4.2}
jobs=$(nproc)

use_wine_prefix "$build"
sim_pid=
finish() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  stop_wine
}
trap finish EXIT

median() { sort -n | awk '{v[NR]=$1} END {if (NR) printf "%.1f", (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
least() { sort -n | head -1; }
most() { sort -n | tail -1; }
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

echo "=== programs"
cmake --preset windows -B "$build/cross" -DBUILD_TESTING=OFF -DCORVATCH_WERROR=OFF --no-warn-unused-cli >/dev/null
cmake --build "$build/cross" -j"$jobs" --target corvatchctl >/dev/null
cmake -S . -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DCORVATCH_BUILD_UI=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/linux" -j"$jobs" --target corvatch-sim >/dev/null
ctl=$build/cross/src/ctl/corvatchctl.exe
sim=$build/linux/src/sim/corvatch-sim

echo "=== Wine prefix, COM1 to the simulated device"
stop_wine
start_wine
for n in 1 2 3 4 5 6 7 8 9; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$ports/com$n" /f </dev/null >/dev/null 2>&1
done
stop_wine
start_wine
rm -f "$ports/com1"
"$sim" --link "$ports/com1" >"$build/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -L "$ports/com1" ] && break; sleep 0.05; done
[ -L "$ports/com1" ] || { echo "wine-bench: the simulated device did not start" >&2; exit 1; }

echo
echo "(a) corvatchctl.exe query COM1 under Wine, $runs runs"
trace=$build/query.trace
quiet=() exchange=() wall=() bytes=
wine "$ctl" query COM1 --ignore-lines >/dev/null 2>&1 || true  # warm-up
for _ in $(seq "$runs"); do
  rm -f "$trace"
  t0=$(now_us)
  wine "$ctl" query COM1 --ignore-lines --trace "Z:${trace//\//\\}" >/dev/null 2>&1 || true
  t1=$(now_us)
  # Lines: "SECONDS (+DELTA) COM1 WHAT ..."; the query is the "> " line,
  # the reply the "< " lines, the port let go at the first purge after them.
  read -r q e n < <(awk '
    $4 == ">" && !sent { sent = $1 }
    $4 == "<" { last = $1; for (i = 5; i <= NF && $i != "|" && $i !~ /^\|/; ++i) ++count }
    $4 == "purge" && last && !done { done = $1 }
    END { if (sent && last && done) printf "%.3f %.3f %d\n", (done - last) * 1000, (done - sent) * 1000, count;
          else print "- - 0" }' "$trace")
  [ "$q" = - ] && { echo "  a run gave no complete trace (see $trace)" >&2; continue; }
  quiet+=("$q") exchange+=("$e") bytes=$n
  wall+=("$(( (t1 - t0) / 1000 ))")
done
if [ ${#quiet[@]} -eq 0 ]; then
  echo "  no run gave a trace"
else
  floor_exchange=$(awk -v b="$bytes" 'BEGIN {printf "%.1f", 5 + b * 10 * 1000 / 19200 + 100}')
  row() { printf '  %-34s median %7s ms  least %7s  most %7s   floor %s\n' "$1" \
    "$(printf '%s\n' "${@:3}" | median)" "$(printf '%s\n' "${@:3}" | least)" "$(printf '%s\n' "${@:3}" | most)" "$2"; }
  row "quiet period (last bytes to close)" "100 ms" "${quiet[@]}"
  row "exchange (query sent to close)" "$floor_exchange ms ($bytes bytes)" "${exchange[@]}"
  row "whole process (Wine's start too)" "-" "${wall[@]}"
fi
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=

echo
if [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
  echo "(b) start-up: skipped, no Qt for Windows at $qt (bash tools/build-qt-windows.sh builds it)"
  exit 0
fi
qt=$(cd "$qt" && pwd -P)
echo "(b) start-up under Wine and Xvfb, $runs runs each"
cmake --preset windows -B "$build/qt" -DCORVATCH_BUILD_UI=ON -DCORVATCH_QT_PREFIX="$qt" -DBUILD_TESTING=OFF --no-warn-unused-cli \
  -DCORVATCH_WERROR=OFF >/dev/null
cmake --build "$build/qt" -j"$jobs" --target CorvatchTool >/dev/null
cmake -S bench/wine -B "$build/same" -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/same" -j"$jobs" >/dev/null
winpath=
while IFS= read -r dir; do
  [ -n "$dir" ] && winpath+="${winpath:+;}Z:${dir//\//\\}"
done <"$build/qt/windows-dll-dirs.txt"
export WINEPATH=$winpath
# The window opens the simulated device built into it, no port of Wine's.
export CORVATCH_COM1=sim
stop_wine
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  runs=$1 ours=$2 floor=$3 log=$4
  for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
  now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
  median() { sort -n | awk "{v[NR]=\$1} END {if (NR) printf \"%.0f\", (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}"; }
  work=$(mktemp -d)
  mkfifo "$work/events"
  # Every top-level window mapped, stamped as the X server reports it.
  stdbuf -oL xev -root -event substructure >"$work/events" 2>/dev/null &
  xev=$!
  while IFS= read -r line; do [[ $line == MapNotify* ]] && now_us >>"$work/maps"; done <"$work/events" &
  reader=$!
  trap "kill $xev $reader 2>/dev/null; wineserver -k 2>/dev/null; rm -rf $work" EXIT
  wineserver -p 2>>"$log"
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  sleep 0.5
  # "MS KB": launch to first map, then the peak resident memory of the
  # Wine process named after the program, once it has settled.
  measure() {
    local t0 t1= pid proc hwm
    : >"$work/maps"
    t0=$(now_us)
    wine "$1" >/dev/null 2>&1 &
    pid=$!
    while [ -z "$t1" ]; do
      [ -s "$work/maps" ] && read -r t1 <"$work/maps"
      kill -0 "$pid" 2>/dev/null || break
      (( $(now_us) - t0 > 30000000 )) && break
      sleep 0.01
    done
    sleep 0.5
    proc=$(pgrep -n -x "$(basename "$1" | cut -c1-15)" || true)
    hwm=$(awk "/^VmHWM:/ {print \$2}" "/proc/${proc:-$pid}/status" 2>/dev/null || echo 0)
    kill ${proc:+"$proc"} "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    sleep 0.3
    [ -n "$t1" ] && echo "$(( (t1 - t0) / 1000 )) $hwm" || echo "- $hwm"
  }
  measure "$ours" >/dev/null
  measure "$floor" >/dev/null
  a=() b=()
  for _ in $(seq "$runs"); do a+=("$(measure "$ours")"); b+=("$(measure "$floor")"); done
  for which in a b; do
    declare -n all=$which
    name=$([ $which = a ] && echo CorvatchTool.exe || echo "SameWidgets.exe (floor)")
    ms=$(printf "%s\n" "${all[@]}" | cut -d" " -f1 | grep -v - | median)
    kb=$(printf "%s\n" "${all[@]}" | cut -d" " -f2 | median)
    missed=$(printf "%s\n" "${all[@]}" | cut -d" " -f1 | grep -c -- - || true)
    printf "  %-24s start to first map median %s ms, peak RSS median %s kB%s\n" "$name" "${ms:--}" "$kb" \
      "$([ "$missed" -gt 0 ] && echo ", $missed launches showed no window")"
  done
' wine-bench "$runs" "$build/qt/src/app/CorvatchTool.exe" "$build/same/SameWidgets.exe" "$build/wineserver.log"
