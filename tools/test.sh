#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: on a normal build,
# then on one with AddressSanitizer and UndefinedBehaviorSanitizer. Fails on
# any failing test, compiler warning or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# The mingw-w64 resource compiler lets a version test compare our block
# with the one it makes.
corvatch_install_deps binutils-mingw-w64-x86-64

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0

for variant in normal sanitize; do
  dir=build/test-$variant
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVATCH_WERROR=ON)
  [ "$variant" = sanitize ] && flags+=(-DCORVATCH_SANITIZE=ON -DCORVATCH_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  echo "=== $variant build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $variant tests"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
done

echo "=== Windows build under Wine"
bash tools/test-wine.sh
