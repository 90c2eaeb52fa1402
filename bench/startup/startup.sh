#!/usr/bin/env bash
# Cold start to the first shown window, and peak memory, of CorvatchTool
# beside a peer Qt serial program from Debian (cutecom), in one Xvfb
# session, median of several runs each, printed with their ratios.
#
# usage: startup.sh PATH/TO/CorvatchTool [runs]
# Goals: start-up at most half the peer's, peak memory at most 40% of it.
set -euo pipefail

if [ "${1:-}" = --inner ]; then
  shift
  prog=$1 runs=$2

  # Milliseconds from launch until a window with this name is viewable;
  # then the peak resident set once it has settled. Prints "ms kB".
  measure() {
    local name=$1; shift
    local t0 t1 pid hwm
    t0=$(date +%s%N)
    "$@" >/dev/null 2>>"${BENCH_LOG:-/dev/null}" &
    pid=$!
    until xwininfo -name "$name" 2>/dev/null | grep -q IsViewable; do
      if ! kill -0 "$pid" 2>/dev/null; then echo "$name: exited before showing" >&2; return 1; fi
      if (( $(date +%s%N) - t0 > 20000000000 )); then kill "$pid"; echo "$name: no window in 20 s" >&2; return 1; fi
      sleep 0.002
    done
    t1=$(date +%s%N)
    sleep 0.5
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$(( (t1 - t0) / 1000000 )) $hwm"
  }
  median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

  # Every COM port mapped away from the machine's own UARTs; a fresh home
  # so the peer starts from its defaults and opens no port.
  for n in 1 2 3 4 5 6 7 8 9; do export "CORVATCH_COM$n=/nonexistent/corvatch"; done
  export CORVATCH_COM1=sim
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT

  # One warm-up run each, so that both start from the same page cache.
  measure "Corvatch Tool" "$prog" >/dev/null
  HOME=$home measure "CuteCom - Default" cutecom >/dev/null

  ours=() peer=()
  for _ in $(seq "$runs"); do
    ours+=("$(measure "Corvatch Tool" "$prog")")
    peer+=("$(HOME=$home measure "CuteCom - Default" cutecom)")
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
  exit 0
fi

prog=$(readlink -f "${1:?usage: startup.sh PATH/TO/CorvatchTool [runs]}")
runs=${2:-7}
if ! command -v cutecom >/dev/null; then
  echo "installing the peer program (cutecom)" >&2
  apt-get install -y -qq cutecom >/dev/null
fi
for tool in xvfb-run xwininfo; do
  command -v "$tool" >/dev/null || { echo "startup.sh: $tool is missing (packages xvfb, x11-utils)" >&2; exit 1; }
done
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$prog" "$runs"
