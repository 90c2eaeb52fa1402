#!/usr/bin/env bash
# Builds the Debian package: build/package/corvatch-tool_<version>_<arch>.deb.
# Install it with:  sudo apt-get install ./build/package/corvatch-tool_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# dpkg-dev and file: CPack reads the binaries' library dependencies with
# dpkg-shlibdeps.
corvatch_install_deps dpkg-dev file

# The "package" presets (CMakePresets.json) build into build/package.
cmake --preset package >/dev/null
cmake --build --preset package -j"$(nproc)"
rm -f build/package/corvatch-tool_*.deb
cpack --preset package >/dev/null
ls build/package/corvatch-tool_*.deb
