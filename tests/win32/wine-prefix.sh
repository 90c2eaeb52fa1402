# Sourced by the scripts that run the Windows programs under Wine:
#
#   . tests/win32/wine-prefix.sh
#   use_wine_prefix BUILD
#
# The prefix is BUILD/prefix; Wine says nothing of its own, loads no .NET
# or HTML engine, runs in UTF-8 and draws on no display unless one is
# given later (xvfb-run). start_wine starts the prefix's server with its
# output in BUILD/wineserver.log, lets its background services settle
# before anything runs (otherwise they can hold a test's output pipe open)
# and seals the machine's own serial ports off; stop_wine stops it.

. "$(dirname "${BASH_SOURCE[0]}")/seal-machine-ports.sh"

use_wine_prefix() {
  wine_build=$1
  export WINEPREFIX=$1/prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export LC_ALL=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
}
start_wine() {
  mkdir -p "$WINEPREFIX"
  wineserver -p 2>>"$wine_build/wineserver.log"
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  seal_machine_ports
}
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
