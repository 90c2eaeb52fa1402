#!/usr/bin/env bash
# Builds the program and starts it. COM1 is the built-in simulated device
# unless CORVATCH_COM1 says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
corvatch_install_deps

# The "release" preset (CMakePresets.json) builds into build/release.
dir=build/release
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
export CORVATCH_COM1=${CORVATCH_COM1-sim}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display (a server, a container, a fresh machine over ssh): run on a
  # virtual X display, which the packages above provide, rather than fail.
  echo "No display: starting the tool on a virtual X display (xvfb-run). Ctrl+C ends it." >&2
  exec xvfb-run -a "$dir/src/app/corvatch-tool" "$@"
fi
exec "$dir/src/app/corvatch-tool" "$@"
