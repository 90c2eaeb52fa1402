#!/usr/bin/env bash
# Builds the program and starts it. COM1 is the built-in simulated device
# unless CORVATCH_COM1 says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
corvatch_install_deps

dir=build/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCORVATCH_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target CorvatchTool
export CORVATCH_COM1=${CORVATCH_COM1:-sim}
exec "$dir/src/app/CorvatchTool" "$@"
