#!/usr/bin/env bash
# The Windows window's stage on a virtual X display (tools/test-wine-ui.sh
# runs it under xvfb-run, with the Wine prefix, WINEPATH and Qt's plugin
# folder set):
#
#   stage.sh BUILD QT
#
# BUILD is the Wine build folder (its qt/ holds the programs built against
# Qt for Windows, host/ the Linux simulated device, ports/ the links that
# Wine's COM1..COM9 lead to).
set -euo pipefail
build=$1
qt=$2
root=$(cd "$(dirname "$0")/../../.." && pwd)
ports=$build/ports
out=$build/ui-stage
rm -rf "$out"
mkdir -p "$out"
sim=$build/host/sim/corvatch-sim
tool=$build/qt/src/app/CorvatchTool.exe
ctl=$build/qt/src/ctl/corvatchctl.exe

wine_path() { echo "Z:${1//\//\\}"; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$ports"/com*
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  import -window root "$out/failure.png" 2>/dev/null || true
  echo "(screen at the failure: $out/failure.png)" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

wineserver -p
wine cmd /c exit 0 </dev/null >/dev/null 2>&1
# A bare prefix lacks the faces a real Windows has; the design's Tahoma and
# Lucida Console get metric-compatible stand-ins.
for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "Liberation Sans" /f </dev/null >/dev/null 2>&1
done
for face in "Lucida Console" "Courier New"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "Liberation Mono" /f </dev/null >/dev/null 2>&1
done

echo "=== the window's tests under Wine (Qt's Windows platform)"
ctest --test-dir "$build/qt/tests/ui" --output-on-failure --timeout 300

# The simulated device on a pseudo-terminal that Wine's COM2 leads to.
start_sim() {
  rm -f "$ports/com2"
  "$sim" --link "$ports/com2" "$@" >"$out/sim.txt" 2>&1 &
  pids+=($!)
  wait_for 10 test -e "$ports/com2" || fail "the simulated device made no terminal"
}
stop_sim() {
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}

echo "=== CorvatchTool.exe end to end through COM2"
start_sim
trace=$out/window-trace.txt
CORVATCH_TRACE=$(wine_path "$trace") wine "$tool" >"$out/window.txt" 2>&1 &
window_pid=$!
pids+=($window_pid)
wid=$(timeout 60 xdotool search --sync --name '^Corvatch Tool$' | head -n1) || fail "no window"
xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"
sleep 1
import -window root "$out/start.png"
# COM2, then "&Open": the focus starts on the port list.
xdotool key --window "$wid" Down
sleep 0.3
xdotool key --window "$wid" alt+o
wait_for 30 grep -q 'open COM2' "$trace" || fail "COM2 was not opened (trace: $trace)"
# The device's reply is in the trace once the details are shown.
wait_for 30 grep -qE '^[0-9.]+ \(\+[0-9.]+\) COM2 < .*\|.*B= ' "$trace" || fail "no reply to the status query"
sleep 1
import -window root "$out/details.png"
# 300 baud and 7O (each the last item of its list), then "Program", two
# steps on in the tab order after the parity list.
xdotool key --window "$wid" alt+d End alt+a End
sleep 0.3
xdotool key --window "$wid" Tab Tab space
# The last "F" step's reply shows 7O; the window then shows the Updated line.
wait_for 60 grep -qE 'COM2 > 46' "$trace" || fail "no programming steps were sent"
sleep 3
import -window root "$out/programmed.png"
xdotool key --window "$wid" alt+f x 2>/dev/null || true
wait_for 10 bash -c "! kill -0 $window_pid 2>/dev/null" || kill "$window_pid"
wait "$window_pid" 2>/dev/null || true

echo "=== corvatchctl.exe through COM2"
json=$(timeout 60 wine "$ctl" query COM2 --json </dev/null 2>"$out/ctl-err.txt") || fail "corvatchctl.exe query: $(cat "$out/ctl-err.txt")"
echo "$json" >"$out/ctl-query.json"
grep -q '"data":"300"' <<<"$json" || fail "the device was not left at 300 baud: $json"
grep -q '"parity":"7O"' <<<"$json" || fail "the device was not left at 7O: $json"
echo "confirmed by the device: $json"
stop_sim
