#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the house style in
# .clang-format; with --check, changes nothing and fails when a file
# differs from its formatted form.
#
#   bash tools/format.sh           # format every tracked source in place
#   bash tools/format.sh --check   # CI: list the files that need formatting
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
corvatch_install_deps clang-format

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "Not formatted (run: bash tools/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format has them"
else
  clang-format --style=file -i "${files[@]}"
fi
