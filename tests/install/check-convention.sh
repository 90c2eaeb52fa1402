#!/usr/bin/env bash
# check-convention.sh PROGRAM...
# The command line the three programs share, over each of them, as a shell
# runs them without a display: -h and --help print the usage on standard
# output (the help no wider than 80 columns), -V and --version the version
# line, both exiting 0 with nothing on standard error; an unknown option is
# status 64 with two lines on standard error, the program's command name
# first and then the one hint.
# Environment: CORVATCH_VERSION.
set -uo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for program in "$@"; do
  name=$(basename "$program")
  for args in -h --help -V --version --bogus; do
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" $args >"$scratch/out" 2>"$scratch/err" </dev/null
    status=$? out=$(cat "$scratch/out") err=$(cat "$scratch/err")
    case $args in
      -h | --help) want_status=0 want_out="Usage: $name *" want_err= ;;
      -V | --version) want_status=0 want_out="$name (Corvatch Tool) $CORVATCH_VERSION*" want_err= ;;
      *) want_status=64 want_out= want_err="$name: *bogus*"$'\n'"Try '$name --help' for more information." ;;
    esac
    # shellcheck disable=SC2053 # the wanted texts are patterns
    [[ $status == "$want_status" && $out == $want_out && $err == $want_err ]] \
      || fail "$name $args: status $status (want $want_status), stdout '${out%%$'\n'*}...', stderr '$err'"
  done
  # The help names both spellings of both options.
  help=$("$program" --help 2>&1)
  for line in "-h, --help" "-V, --version"; do
    grep -qF -- "$line" <<<"$help" || fail "$name --help does not list '$line'"
  done
  # It fits a terminal of 80 columns.
  wide=$(awk 'length($0) > 80' <<<"$help")
  [ -z "$wide" ] || fail "$name --help is wider than 80 columns: ${wide%%$'\n'*}"
done
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "ok: convention of $#"
