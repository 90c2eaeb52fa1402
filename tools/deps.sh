# Sourced by the run and test commands: installs the Debian packages the
# build needs when any is missing (as root, or through sudo).
# libudev-dev: the serial devices of the machine are found through libudev.
# fonts-liberation: a face of Tahoma's width for the windows, which a fresh system lacks.
corvatch_packages=(g++ cmake make pkg-config python3 libgtest-dev libgmock-dev qt6-base-dev libelf-dev libudev-dev xvfb xauth fonts-liberation)

corvatch_install_deps() {
  local missing=()
  for p in "${corvatch_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
