#!/usr/bin/env bash
# Builds the Debian package: build/package/corvatch-tool_<version>_<arch>.deb.
# Install it with:  sudo apt-get install ./build/package/corvatch-tool_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# dpkg-dev and file: CPack reads the binaries' library dependencies with
# dpkg-shlibdeps.
corvatch_install_deps dpkg-dev file

# The "package" presets (CMakePresets.json) build into build/package, with
# the flags a Debian package is built with, as dpkg-buildflags gives them:
# fortify, the stack protector, relro and bindnow (given on each configure,
# so an existing build folder takes them too).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake --preset package \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build --preset package -j"$(nproc)"
rm -f build/package/corvatch-tool_*.deb
cpack --preset package >/dev/null
ls build/package/corvatch-tool_*.deb
