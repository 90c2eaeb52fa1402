# Sourced by the Wine stages after each start of the Wine server.
#
# Wine gives this machine's own serial devices the COM numbers that its
# port mapping leaves free: with COM1 to COM9 mapped, /dev/ttyS0, which is
# the console here, becomes COM10. Now that numbers above 9 are listed and
# opened, each such link in the prefix's device folder is pointed at a path
# that does not exist (a missing port), so nothing run under Wine can reach
# a device of the machine. Wine makes the links again at each start.
seal_machine_ports() {
  local link
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    case $(readlink "$link") in
      /dev/*) ln -sfn "$WINEPREFIX/no-such-port" "$link" ;;
    esac
  done
}
