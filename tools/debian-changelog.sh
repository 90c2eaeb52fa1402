#!/usr/bin/env bash
# changelog.sh CHANGELOG.md PACKAGE CONTACT OUT
# Writes CHANGELOG.md as a Debian changelog (OUT, uncompressed): each
# "## VERSION (YYYY-MM-DD)" heading becomes an entry, each "- " item a
# "  * " line with its continuation lines indented under it, and the
# release date the trailer's date (noon UTC).
set -euo pipefail
in=$1 package=$2 contact=$3 out=$4

trailer() { printf '\n -- %s  %s\n' "$contact" "$(LC_ALL=C date -u -R -d "$1 12:00")"; }

{
  date= entries=0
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
        *) echo "changelog.sh: $in: not an item or its continuation: $line" >&2; exit 1 ;;
      esac
    fi
  done <"$in"
  [ "$entries" -gt 0 ] || { echo "changelog.sh: $in has no '## VERSION (YYYY-MM-DD)' heading" >&2; exit 1; }
  trailer "$date"
} >"$out.tmp"
mv "$out.tmp" "$out"
