#!/usr/bin/env bash
# Cold start to the first shown window, and peak memory, of CorvatchTool
# beside a peer Qt serial program from Debian (cutecom) and, when given, a
# bare Qt window (the floor: what Qt itself takes to map a window), in one
# Xvfb session, median of several runs each, printed with their ratios.
#
# usage: startup.sh [--bare PATH/TO/startup_bare_window] PATH/TO/CorvatchTool [runs]
#        startup.sh --wine PATH/TO/CorvatchTool.exe [runs]
# Goals: start-up at most half the peer's and at most 1.2 times the bare
# window's, peak memory at most 40% of the peer's.
# With --wine, the Windows program under Wine (WINEPREFIX, WINEPATH and
# QT_PLUGIN_PATH as tools/test-wine-ui.sh sets them; the Wine server kept
# running between launches), alone: no peer, figures only.
set -euo pipefail

if [ "${1:-}" = --inner ]; then
  shift
  prog=$1 runs=$2 wine=${3:-} bare=${4:-}
  # Another xvfb-run starting at the same moment can take the same display
  # number; then this server never answers and the outer script retries.
  for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
  xwininfo -root >/dev/null 2>&1 || exit 3

  now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

  # The moment a top-level window is mapped comes from the X server itself:
  # a watcher stamps every MapNotify on the root window as it arrives, so
  # the measurement neither polls the server nor takes a core from the
  # program being measured.
  work=$(mktemp -d)
  maps=$work/maps
  mkfifo "$work/events"
  stdbuf -oL xev -root -event substructure >"$work/events" 2>/dev/null &
  xev_pid=$!
  while IFS= read -r line; do
    [[ $line == MapNotify* ]] && now_us >>"$maps"
  done <"$work/events" &
  reader_pid=$!
  trap 'kill $xev_pid $reader_pid 2>/dev/null; rm -rf "$work"' EXIT
  sleep 0.5

  # Milliseconds from launch until the program's first window is mapped;
  # then the peak resident set once it has settled. Prints "ms kB". A
  # launch that dies before showing is tried again.
  measure() {
    local t0 t1 pid hwm try
    for try in 1 2 3; do
      : >"$maps"
      t0=$(now_us)
      "$@" >/dev/null 2>>"${BENCH_LOG:-/dev/null}" &
      pid=$!
      t1=
      while :; do
        if [ -s "$maps" ]; then read -r t1 <"$maps"; break; fi
        kill -0 "$pid" 2>/dev/null || break
        if (( $(now_us) - t0 > 20000000 )); then kill "$pid"; break; fi
        sleep 0.01
      done
      [ -n "$t1" ] && break
      wait "$pid" 2>/dev/null || true
      echo "$1: no window (launch $try)" >&2
    done
    [ -n "$t1" ] || return 1
    sleep 0.5
    local measured=$pid
    # Under Wine the program runs in a process of the Wine loader, which
    # takes the program's name (cut to the 15 characters a process name
    # holds).
    if [ -n "$wine" ]; then
      measured=$(pgrep -n -x "$(basename "$prog" | cut -c1-15)" || true)
    fi
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/${measured:-$pid}/status")
    kill "$pid" ${measured:+"$measured"} 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$(( (t1 - t0) / 1000 )) $hwm"
  }
  median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

  # Every COM port mapped away from the machine's own UARTs; a fresh home
  # so the peer starts from its defaults and opens no port.
  for n in 1 2 3 4 5 6 7 8 9; do export "CORVATCH_COM$n=/nonexistent/corvatch"; done
  export CORVATCH_COM1=sim
  home=$work/home
  mkdir "$home"

  if [ -n "$wine" ]; then
    wineserver -p 2>/dev/null || true  # already running is as good
    measure wine "$prog" >/dev/null
    runs_out=()
    for _ in $(seq "$runs"); do runs_out+=("$(measure wine "$prog")"); done
    ms=$(printf '%s\n' "${runs_out[@]}" | cut -d' ' -f1 | median)
    kb=$(printf '%s\n' "${runs_out[@]}" | cut -d' ' -f2 | median)
    printf 'CorvatchTool.exe under Wine: start %s ms, peak RSS %s kB (median of %d runs, Wine server warm)\n' \
      "$ms" "$kb" "$runs"
    wineserver -k
    exit 0
  fi

  # One warm-up run each, so that both start from the same page cache.
  measure "$prog" >/dev/null
  HOME=$home measure cutecom >/dev/null
  [ -z "$bare" ] || measure "$bare" >/dev/null

  # Interleaved, so that a change in the machine's load falls on all alike.
  ours=() peer=() floor=()
  for _ in $(seq "$runs"); do
    ours+=("$(measure "$prog")")
    peer+=("$(HOME=$home measure cutecom)")
    [ -z "$bare" ] || floor+=("$(measure "$bare")")
  done
  ours_ms=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f1 | median)
  ours_kb=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | median)
  peer_ms=$(printf '%s\n' "${peer[@]}" | cut -d' ' -f1 | median)
  peer_kb=$(printf '%s\n' "${peer[@]}" | cut -d' ' -f2 | median)

  printf '%-14s %10s %14s\n' program "start ms" "peak RSS kB"
  printf '%-14s %10s %14s\n' CorvatchTool "$ours_ms" "$ours_kb" cutecom "$peer_ms" "$peer_kb"
  awk -v a="$ours_ms" -v b="$peer_ms" -v c="$ours_kb" -v d="$peer_kb" 'BEGIN {
    printf "start-up ratio %.2f (goal <= 0.50), peak memory ratio %.2f (goal <= 0.40), median of %d runs\n", a / b, c / d, '"$runs"'
  }'
  if [ -n "$bare" ]; then
    bare_ms=$(printf '%s\n' "${floor[@]}" | cut -d' ' -f1 | median)
    bare_kb=$(printf '%s\n' "${floor[@]}" | cut -d' ' -f2 | median)
    printf '%-14s %10s %14s\n' "bare window" "$bare_ms" "$bare_kb"
    awk -v a="$ours_ms" -v b="$bare_ms" 'BEGIN {
      printf "start-up ratio to a bare Qt window %.2f (goal <= 1.20), median of %d runs\n", a / b, '"$runs"'
    }'
  fi
  exit 0
fi

wine= bare=
if [ "${1:-}" = --bare ]; then
  bare=$(readlink -f "${2:?usage: startup.sh --bare PATH/TO/startup_bare_window PATH/TO/CorvatchTool [runs]}")
  shift 2
fi
if [ "${1:-}" = --wine ]; then
  wine=wine
  shift
fi
prog=$(readlink -f "${1:?usage: startup.sh [--wine] PATH/TO/CorvatchTool [runs]}")
runs=${2:-7}
if [ -z "$wine" ] && ! command -v cutecom >/dev/null; then
  echo "installing the peer program (cutecom)" >&2
  apt-get install -y -qq cutecom >/dev/null
fi
for tool in xvfb-run xwininfo xev stdbuf; do
  command -v "$tool" >/dev/null || { echo "startup.sh: $tool is missing (packages xvfb, x11-utils)" >&2; exit 1; }
done
for attempt in 1 2 3; do
  status=0
  xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$prog" "$runs" "$wine" "$bare" || status=$?
  [ "$status" -ne 3 ] && exit "$status"
  echo "startup.sh: the X server did not answer (attempt $attempt); retrying" >&2
  sleep 1
done
exit 3
