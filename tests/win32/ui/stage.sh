#!/usr/bin/env bash
# The Windows window's stage on a virtual X display (tools/test-wine-ui.sh
# runs it under xvfb-run, with the Wine prefix and WINEPATH set):
#
#   stage.sh BUILD
#
# BUILD is the Wine build folder (its qt/ holds the programs built against
# Qt for Windows, host/ the Linux simulated device and terminal server,
# ports/ the links that Wine's COM1..COM9 lead to).
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
ports=$build/ports
out=$build/ui-stage
rm -rf "$out"
mkdir -p "$out"
sim=${CORVATCH_SIM_PROGRAM:-$build/host/sim/corvatch-sim}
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

# Waits up to $1 seconds for the file $2 to stop growing for two seconds.
wait_quiet() {
  local size=-1 still=0
  for _ in $(seq $(($1 * 10))); do
    local now
    now=$(stat -c %s "$2" 2>/dev/null || echo 0)
    if [ "$now" = "$size" ]; then
      still=$((still + 1))
      [ "$still" -ge 20 ] && return 0
    else
      still=0
      size=$now
    fi
    sleep 0.1
  done
  return 1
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

# The server prints its object tables when it is stopped: kept aside.
wineserver -p 2>"$out/wineserver.txt"
wine cmd /c exit 0 </dev/null >/dev/null 2>&1
. "$root/tests/win32/seal-machine-ports.sh"
seal_machine_ports
# A bare prefix lacks the faces a real Windows has; the design's Tahoma and
# Lucida Console get metric-compatible stand-ins.
for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "Liberation Sans" /f </dev/null >/dev/null 2>&1
done
for face in "Lucida Console" "Courier New"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "Liberation Mono" /f </dev/null >/dev/null 2>&1
done

echo "=== the window's tests under Wine (Qt's Windows platform)"
# The test programs take Windows' own platform by themselves: Qt's
# offscreen one has no fonts on Windows.
ctest --test-dir "$build/qt/tests/ui" --output-on-failure --timeout 300

# The simulated device on a pseudo-terminal behind the link $1 (Wine's COM
# port of that link).
start_sim() {
  rm -f "$1"
  "$sim" --link "$1" >"$out/sim.txt" 2>&1 &
  sim_pid=$!
  pids+=($sim_pid)
  wait_for 10 test -e "$1" || fail "the simulated device made no terminal"
}
# Ends the background process $1 (the simulated device, the terminal server).
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Waits up to 60 seconds for the tool's window and prints its id. xdotool
# walks the whole window tree, and a window that Wine destroys during the
# walk makes the X server answer BadWindow, on which xdotool gives up; such a
# walk says nothing about our window, so it is simply walked again.
find_window() {
  local found
  for _ in $(seq 300); do
    found=$(xdotool search --name '^Corvatch Tool$' 2>/dev/null | head -n1) || true
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.2
  done
  return 1
}
# Starts CorvatchTool.exe with the arguments given, its trace in $trace, and
# waits for its window, whose id is then in $wid.
start_window() {
  CORVATCH_TRACE=$(wine_path "$trace") wine "$tool" "$@" >"$out/window-$(basename "$trace" .txt).txt" 2>&1 &
  window_pid=$!
  pids+=($window_pid)
  wid=$(find_window) || fail "no window"
  xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"
  sleep 1
}
close_window() {
  xdotool key --window "$wid" alt+f x 2>/dev/null || true
  wait_for 10 bash -c "! kill -0 $window_pid 2>/dev/null" || kill "$window_pid"
  wait "$window_pid" 2>/dev/null || true
}

echo "=== CorvatchTool.exe end to end through COM12, a port above nine"
# A USB adapter's port as Windows has one: a DOS device name in the prefix
# (here a link to the simulated device's terminal) and its value in the
# SERIALCOMM device map. A pseudo-terminal carries no modem lines: a small
# preload stands in for a powered device's cable, so that Wine reads CTS and
# DSR as up.
serialcomm='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
com12=$WINEPREFIX/dosdevices/com12
remove_com12() {
  wine reg delete "$serialcomm" /v '\Device\VCP0' /f </dev/null >/dev/null 2>&1 || true
  rm -f "$com12"
}
trap 'cleanup; remove_com12' EXIT
lines=$out/libptymodemlines.so
gcc -shared -fPIC -O2 -Wall -Wextra -o "$lines" "$root/tests/win32/ui/PtyModemLines.c" -ldl
start_sim "$com12"
wine reg add "$serialcomm" /v '\Device\VCP0' /t REG_SZ /d COM12 /f </dev/null >/dev/null 2>&1 ||
  fail "the SERIALCOMM value was not made"
trace=$out/window-trace.txt
LD_PRELOAD=$lines start_window
import -window root "$out/start.png"
# COM12 by its name, typed into the list as a user would (the list looks
# for the ports above nine when it first has the focus; a machine whose Wine
# has more COM ports may list some after it), then "&Open".
xdotool type --window "$wid" --delay 60 COM12
sleep 0.5
xdotool key --window "$wid" alt+o
wait_for 30 grep -q 'open COM12' "$trace" || fail "COM12 was not opened (trace: $trace)"
# The query goes out once the lines are seen; the details are shown when
# the reply has ended.
wait_for 30 grep -q '|KVOT|' "$trace" || fail "no status query was sent"
wait_quiet 30 "$trace" || fail "the exchange never ended"
import -window root "$out/details.png"
# The adapter pulled out and plugged back in: the simulated device ends (its
# terminal hangs up and COM12 leaves the present ports), then starts again
# on a new terminal under COM12. The window says the link was lost, opens
# COM12 again by itself and asks the unit again, without a touch.
asked=$(grep -c '|KVOT|' "$trace")
stop "$sim_pid"
wait_for 30 grep -q 'device: the adapter was unplugged' "$trace" || fail "the window did not see the adapter go (trace: $trace)"
sleep 1
import -window root "$out/unplugged.png"
start_sim "$com12"
wait_for 30 bash -c '[ "$(grep -c "|KVOT|" "$1")" -gt "$2" ]' _ "$trace" "$asked" ||
  fail "the unit plugged back in was not asked (trace: $trace)"
wait_quiet 30 "$trace" || fail "the exchange after the replug never ended"
import -window root "$out/replugged.png"
# 300 baud and 7O (each the last item of its list), then "Program", two
# steps on in the tab order after the parity list.
xdotool key --window "$wid" alt+d End alt+a End
sleep 0.3
xdotool key --window "$wid" Tab Tab space
# Programming steps the data speed ("R") and then the parity ("F").
wait_for 60 grep -q '|F|' "$trace" || fail "no parity step was sent"
wait_quiet 60 "$trace" || fail "the programming never ended"
import -window root "$out/programmed.png"
close_window

# The device's own answer: its data settings read 300 baud (3) and 7O.
json=$(timeout 60 wine "$ctl" query COM12 --json --ignore-lines </dev/null 2>"$out/ctl-err.txt") ||
  fail "corvatchctl.exe query: $(cat "$out/ctl-err.txt")"
echo "$json" >"$out/ctl-query.json"
grep -q '"data":"3O7"' <<<"$json" || fail "the device was not left at 300 baud 7O: $json"
echo "confirmed by the device: $json"

echo "=== corvatchctl.exe watch COM12: the adapter pulled out and plugged back in"
watch=$out/watch.txt
# Whether at least $2 of the watch's lines (Windows' line ends taken off)
# match $1.
watch_says() { [ "$(tr -d '\r' <"$watch" | grep -c -- "$1")" -ge "$2" ]; }
LD_PRELOAD=$lines wine "$ctl" watch COM12 </dev/null >"$watch" 2>&1 &
watch_pid=$!
pids+=($watch_pid)
wait_for 30 watch_says ' details$' 1 || fail "corvatchctl.exe watch showed no details: $(cat "$watch")"
stop "$sim_pid"
wait_for 30 watch_says ' link lost: the adapter was unplugged.*; reconnecting$' 1 ||
  fail "corvatchctl.exe watch did not say the link was lost: $(cat "$watch")"
start_sim "$com12"
wait_for 30 watch_says ' details$' 2 || fail "corvatchctl.exe watch did not show the details again: $(cat "$watch")"
stop "$watch_pid"
tr -d '\r' <"$watch" | sed 's/^/  /'
stop "$sim_pid"
remove_com12

echo "=== CorvatchTool.exe on a terminal server, given as its port argument"
# The Wine harness's terminal server, with the simulated device behind it,
# reports CTS and DSR up: the window opens the address over Winsock and
# shows the device's details.
"$build/host/sim_terminal_server" >"$out/server.txt" 2>&1 &
server_pid=$!
pids+=($server_pid)
wait_for 10 grep -q '^rfc2217://' "$out/server.txt" || fail "the terminal server did not start"
address=$(head -n1 "$out/server.txt")
trace=$out/network-trace.txt
start_window "$address"
xdotool key --window "$wid" alt+o
wait_for 30 grep -qF "$address" "$trace" || fail "the network port was not opened (trace: $trace)"
wait_for 30 grep -q '|KVOT|' "$trace" || fail "no status query was sent over the network"
wait_quiet 30 "$trace" || fail "the exchange never ended"
# The reply's text, as the trace shows it (line ends as dots), whole.
received=$(sed -n 's/^.* < .*|\(.*\)|$/\1/p' "$trace" | tr -d '\n')
grep -qF 'S= CV-40217..V= 3.12..' <<<"$received" || fail "no details came back over the network (trace: $trace)"
import -window root "$out/network.png"
close_window
stop "$server_pid"

echo "=== the installer: silent install, its files and keys, the installed programs, silent uninstall"
setup=$(ls "$build"/package/corvatch-tool-*-setup.exe)
version=$(basename "$setup" | sed 's/^corvatch-tool-\(.*\)-setup\.exe$/\1/')
folder="$WINEPREFIX/drive_c/Program Files/Corvatch Tool"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvatchTool'
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvatch Tool.lnk"
regvalue() { wine reg query "$key" /v "$1" 2>/dev/null </dev/null | tr -d '\r' | awk -v v="$1" '$1 == v {$1 = $2 = ""; sub(/^ +/, ""); print}'; }

[ ! -e "$folder" ] || fail "the program is installed already"
timeout 120 wine "$setup" /S </dev/null >"$out/setup.txt" 2>&1 || fail "the silent install failed"
wait_for 30 test -f "$folder/Uninstall.exe" || fail "no uninstaller after the install"
for f in CorvatchTool.exe corvatchctl.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
  styles/qwindowsvistastyle.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  [ -f "$folder/$f" ] || fail "the install lacks $f"
done
installed=$(cd "$folder" && find . -type f | sort | tr '\n' ' ')
[ "$(cd "$folder" && find . -type f | wc -l)" -eq 11 ] || fail "the install holds other files: $installed"
[ -f "$link" ] || fail "no Start menu entry"
[ "$(regvalue DisplayName)" = "Corvatch Tool" ] || fail "the uninstall key's name: '$(regvalue DisplayName)'"
[ "$(regvalue DisplayVersion)" = "$version" ] || fail "the uninstall key's version: '$(regvalue DisplayVersion)'"
[ -n "$(regvalue Publisher)" ] || fail "the uninstall key has no publisher"
regvalue DisplayIcon | grep -q 'CorvatchTool.exe,0' || fail "the uninstall key's icon: '$(regvalue DisplayIcon)'"
[ -n "$(regvalue EstimatedSize)" ] || fail "the uninstall key has no size"
echo "installed: $installed"

# The installed programs run from their own folder, without the build's
# library paths.
(
  unset WINEPATH
  answer=$(timeout 60 wine "$folder/corvatchctl.exe" --version </dev/null 2>&1 | tr -d '\r')
  [ "$answer" = "corvatchctl (Corvatch Tool) $version" ] || fail "installed corvatchctl.exe --version: $answer"
  wine "$folder/CorvatchTool.exe" >"$out/installed-window.txt" 2>&1 &
  pid=$!
  find_window >/dev/null || fail "the installed window did not start"
  sleep 1
  import -window root "$out/installed.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
) || exit 1

timeout 120 wine "$folder/Uninstall.exe" /S </dev/null >"$out/uninstall.txt" 2>&1 || fail "the silent uninstall failed"
# The uninstaller runs from a copy of itself and returns at once.
wait_for 60 test ! -e "$folder" || fail "the uninstall left: $(cd "$folder" && find . | tr '\n' ' ')"
[ ! -e "$link" ] || fail "the uninstall left the Start menu entry"
wine reg query "$key" </dev/null >/dev/null 2>&1 && fail "the uninstall left its key"
echo "uninstalled: no file, link or key left"
