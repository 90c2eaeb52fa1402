# Sourced by the run and test commands: installs the Debian packages the
# build needs when any is missing (as root, or through sudo).
# libudev-dev: the serial devices of the machine are found through libudev.
# fonts-liberation: a face of Tahoma's width for the windows, which a fresh system lacks.
corvatch_packages=(g++ cmake make pkg-config python3 libgtest-dev libgmock-dev qt6-base-dev libelf-dev libudev-dev xvfb xauth fonts-liberation)

# Packages whose service of the same name stays stopped and disabled when
# this script installs them. ser2net's package would otherwise start a
# daemon serving the machine's serial ports on localhost at every boot; the
# tests start ser2net themselves, on ports of their own. A machine that had
# the package before keeps its service as it was.
corvatch_services_off=(ser2net)

corvatch_install_deps() {
  local missing=() p
  for p in "${corvatch_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=() off=() s
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  for s in "${corvatch_services_off[@]}"; do
    for p in "${missing[@]}"; do [ "$p" != "$s" ] || off+=("$s"); done
  done
  mkdir -p build
  local log=$PWD/build/apt-get.log
  : >"$log"
  echo "Installing: ${missing[*]} (this can take several minutes; apt-get's output goes to $log)"
  if ! "${sudo[@]}" bash -c "$(declare -f corvatch_install_as_root corvatch_apt_progress); corvatch_install_as_root \"\$@\"" \
    bash "$log" "${#off[@]}" "${off[@]}" "${missing[@]}"; then
    tail -n 30 "$log" >&2
    echo "deps.sh: installing ${missing[*]} failed; apt-get's whole output is in $log" >&2
    return 1
  fi
}

# corvatch_install_as_root LOG N SERVICE... PACKAGE...
# Runs as root: apt-get installs the packages with no service starting
# meanwhile, then the N services are disabled. apt-get's output goes to LOG,
# a few lines of its progress to the standard output.
corvatch_install_as_root() {
  set -euo pipefail
  local log=$1 n=$2
  shift 2
  local services=("${@:1:n}")
  shift "$n"
  # apt-get and dpkg ask policy-rc.d before they start a service; 101 is
  # "not now". A policy that already says so (a container's) stays; any
  # other is set aside for the install and put back after it.
  local policy=/usr/sbin/policy-rc.d saved='' verdict=0
  if [ -x "$policy" ]; then "$policy" ser2net start >/dev/null 2>&1 || verdict=$?; fi
  if [ "$verdict" -ne 101 ]; then
    if [ -e "$policy" ]; then
      saved=$policy.corvatch-saved.$$
      mv "$policy" "$saved"
    fi
    trap "rm -f $policy; ${saved:+mv $saved $policy}" EXIT
    trap 'exit 130' INT TERM HUP
    printf '#!/bin/sh\n# Left by tools/deps.sh while it installs packages: no service starts.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
  fi
  apt-get update -qq >>"$log" 2>&1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o APT::Status-Fd=3 "$@" \
    3>&1 >>"$log" 2>&1 | corvatch_apt_progress
  echo "  installed"
  local s
  for s in "${services[@]}"; do
    # Where systemd runs, disable stops the service too; where it is
    # installed but not running (a container), it removes the links alone;
    # without it, the init script's links are turned off.
    if { if [ -d /run/systemd/system ]; then
      systemctl disable --now --quiet "$s"
    elif command -v systemctl >/dev/null; then
      systemctl disable --quiet "$s"
    else
      update-rc.d "$s" disable
    fi; } >>"$log" 2>&1; then
      echo "  $s's service, which its package enables, is disabled: the tests start ser2net on ports of their own."
    else
      echo "deps.sh: could not disable the $s service that came with its package (see $log)" >&2
    fi
  done
}

# Turns apt-get's status lines (dlstatus:N:PERCENT:... and
# pmstatus:PACKAGE:PERCENT:..., where PACKAGE may hold an architecture
# after a colon) into one line per stage, with a mark every 10%.
corvatch_apt_progress() {
  awk -F: '
    function mark(stage, percent,   step) {
      if (stage != current) {
        if (current != "") printf "\n"
        printf "  %s:", stage
        current = stage
        shown = -10
      }
      step = int(percent / 10) * 10
      if (step > shown) { printf " %d%%", step; shown = step; fflush() }
    }
    function percent(   i) {
      for (i = 3; i <= NF; i++) if ($i ~ /^[0-9]+(\.[0-9]+)?$/) return $i
      return 0
    }
    $1 == "dlstatus" { mark("downloading", percent()) }
    $1 == "pmstatus" { mark("unpacking and setting up", percent()) }
    END { if (current != "") printf "\n" }'
}
