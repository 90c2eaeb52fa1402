#!/usr/bin/env bash
# check-completion.sh COMPLETION_FILE CORVATCHCTL
# Runs corvatchctl's bash completion function, as bash-completion calls it,
# on command lines typed so far, and compares what it offers; and checks
# that it offers the setting values exactly as `corvatchctl --help` lists
# them. The ports come from the corvatchctl given, with COM numbers mapped
# here, and from a stand-in for /dev/serial/by-id.
set -euo pipefail
completion=$(readlink -f "$1") ctl=$2
loader=/usr/share/bash-completion/bash_completion
[ -f "$loader" ] || { echo "FAIL: $loader is missing (install bash-completion)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/by-id" "$scratch/bin"
ln -s ../../ttyUSB7 "$scratch/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"
ln -s "$(readlink -f "$ctl")" "$scratch/bin/corvatchctl"

export PATH="$scratch/bin:$PATH"
env -i PATH="$PATH" HOME="$scratch" CORVATCH_COM2=sim CORVATCH_COM3=/nonexistent/tty CORVATCH_COM4=ttyUSB0 \
  CORVATCH_COM5= CORVATCH_COM6=/dev/tty SCRATCH="$scratch" LOADER="$loader" COMPLETION="$completion" bash --norc --noprofile <<'EOS'
cd "$SCRATCH"
. "$LOADER"
. "$COMPLETION"
_corvatchctl_by_id=$SCRATCH/by-id
byid=$SCRATCH/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0
failures=0

# offers LINE EXPECTED...: the command line typed so far and what the
# completion must offer there, in order. The line is cut into words as bash
# cuts it for a completion function: at blanks outside quotes, with "=" and
# ":" words of their own.
offers() {
  local line=$1 word= quote= c i
  shift
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $quote ]]; then
      word+=$c
      [[ $c == "$quote" ]] && quote=
    elif [[ $c == [\"\'] ]]; then
      word+=$c quote=$c
    elif [[ $c == " " ]]; then
      [[ $word ]] && COMP_WORDS+=("$word")
      word=
    elif [[ $c == [=:] ]]; then
      [[ $word ]] && COMP_WORDS+=("$word")
      COMP_WORDS+=("$c")
      word=
    else
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _corvatchctl
  local got want
  got=$(printf '[%s] ' "${COMPREPLY[@]}")
  want=$(printf '[%s] ' "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers $got, not $want" >&2
    failures=$((failures + 1))
  fi
}

offers 'corvatchctl ' ports query program watch
offers 'corvatchctl p' ports program
offers 'corvatchctl --he' --help
# Each command's own options, and none after ports but --json.
offers 'corvatchctl query --i' --ignore-lines
offers 'corvatchctl watch --a' --apply
offers 'corvatchctl query --a'
offers 'corvatchctl ports --' --json --help --version
offers 'corvatchctl ports '
# Values as the lists spell them, in any letter case: blanks escaped, or
# left to the quote begun; after "--mode=" too, and past a value's option.
offers 'corvatchctl program --mode ' 'Hardware\ Flow' XON/XOFF 'Timed\ XON/XOFF' Ymodem
offers 'corvatchctl program --format a' 'ASCII\ only'
offers 'corvatchctl program --mode "ti' 'Timed XON/XOFF'
offers 'corvatchctl program --parity=7' 7N 7E 7O
offers 'corvatchctl watch --apply --mode=h' 'Hardware\ Flow'
offers 'corvatchctl watch --apply --pc 9600 --data ' 19200 9600 4800 2400 1200 600 300
offers 'corvatchctl program --data 1' 19200 1200
offers 'corvatchctl query --wait '
# Ports: sim, the COM numbers mapped to a device (a missing path still
# counts; refused, console and empty ones do not) and the by-id adapters.
offers 'corvatchctl query ' sim COM2 COM3 "$byid"
offers 'corvatchctl query COM2 c' COM2 COM3
offers 'corvatchctl --json watch --port ' sim COM2 COM3 "$byid"
offers 'corvatchctl program -p s' sim

# The values offered are the program's own lists, as its help quotes them.
help=$(corvatchctl --help)
for option in mode format pc data parity; do
  line=$(grep -E "^ +--$option [A-Z]+ " <<<"$help") || { echo "FAIL: --help lists no --$option" >&2; failures=$((failures + 1)); continue; }
  listed=$(grep -o '"[^"]*"' <<<"$line" | tr -d '"')
  declare -n values=_corvatchctl_$option
  offered=$(printf '%s\n' "${values[@]}")
  [ "$listed" = "$offered" ] || { echo "FAIL: --$option offers" $offered "but --help lists" $listed >&2; failures=$((failures + 1)); }
  unset -n values
done
exit $((failures > 0))
EOS
echo "ok: completion"
