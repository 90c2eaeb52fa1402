#!/usr/bin/env bash
# debian-changelog.sh [--check]
# Writes debian/changelog from CHANGELOG.md, the one place where releases
# are written down; with --check, only says whether debian/changelog is
# what CHANGELOG.md makes (the package test runs it so). Each
# "## VERSION (YYYY-MM-DD)" heading becomes an entry, each "- " item a
# "  * " line with its continuation lines indented under it, and the
# release date the trailer's date (noon UTC), which the package build takes
# as the time of every file it packs. The package name and the signature
# are debian/control's Source and Maintainer.
set -euo pipefail
cd "$(dirname "$0")/.."
in=CHANGELOG.md out=debian/changelog
package=$(sed -n 's/^Source: //p' debian/control)
contact=$(sed -n 's/^Maintainer: //p' debian/control)

trailer() { printf '\n -- %s  %s\n' "$contact" "$(LC_ALL=C date -u -R -d "$1 12:00")"; }

written() {
  local line date= entries=0
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^##\ ([0-9][0-9.]*)\ \(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$ ]]; then
      [ -z "$date" ] || { trailer "$date"; echo; }
      date=${BASH_REMATCH[2]}
      printf '%s (%s) stable; urgency=medium\n\n' "$package" "${BASH_REMATCH[1]}"
      entries=$((entries + 1))
    elif [ -n "$date" ]; then
      case $line in
        "- "*) printf '  * %s\n' "${line#- }" ;;
        "  "*) printf '    %s\n' "${line#  }" ;;
        "") ;;
        *) echo "debian-changelog.sh: $in: not an item or its continuation: $line" >&2; return 1 ;;
      esac
    fi
  done <"$in"
  [ "$entries" -gt 0 ] || { echo "debian-changelog.sh: $in has no '## VERSION (YYYY-MM-DD)' heading" >&2; return 1; }
  trailer "$date"
}

case ${1:-} in
  "")
    written >"$out.tmp"
    mv "$out.tmp" "$out"
    ;;
  --check)
    if ! diff -u "$out" <(written) >&2; then
      echo "debian-changelog.sh: $out is not what $in makes (above); run bash tools/debian-changelog.sh" >&2
      exit 1
    fi
    ;;
  *) echo "usage: debian-changelog.sh [--check]" >&2; exit 64 ;;
esac
