#!/usr/bin/env bash
# check-install.sh tree BUILD_DIR | deb
#   tree: installs BUILD_DIR into a scratch root (prefix /usr) and checks it;
#   deb:  builds the Debian package from the sources twice, in two folders
#         with two time zones and locales (tools/package.sh), checks that the
#         two give the same bytes, and checks the package.
#   The package and the source package must also pass lintian with no error
#   and no warning.
# Environment: CORVATCH_VERSION, CORVATCH_APP_ID, CORVATCH_LICENSE,
# CORVATCH_WEBSITE, CORVATCH_EMAIL, CORVATCH_SOURCE_DIR, CORVATCH_LINTIAN (1:
# run lintian), CMAKE_COMMAND.
set -euo pipefail
mode=$1 build=${2:-}
id=$CORVATCH_APP_ID
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Every file the program installs, and nothing else.
expected() {
  printf '%s\n' usr/bin/corvatch-tool usr/bin/corvatch-sim usr/bin/corvatchctl \
    "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
    "usr/share/icons/hicolor/scalable/apps/$id.svg" \
    usr/share/man/man1/corvatch-tool.1.gz usr/share/man/man1/corvatch-sim.1.gz usr/share/man/man1/corvatchctl.1.gz \
    usr/share/doc/corvatch-tool/copyright usr/share/doc/corvatch-tool/changelog.gz usr/share/doc/corvatch-tool/README.md.gz \
    usr/share/bash-completion/completions/corvatchctl usr/share/zsh/vendor-completions/_corvatchctl
  for n in 16 32 48 64 128 256; do echo "usr/share/icons/hicolor/${n}x${n}/apps/$id.png"; done
}

check_files() {  # root
  local root=$1 listed
  listed=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
  if [ "$listed" != "$(expected | sort)" ]; then
    fail "installed files differ from the expected list:"
    diff <(expected | sort) <(echo "$listed") >&2 || true
  fi
}

check_contents() {  # root
  local root=$1 desktop metainfo exec icon n page out
  desktop=$root/usr/share/applications/$id.desktop
  metainfo=$root/usr/share/metainfo/$id.metainfo.xml
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
  out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate rejects $metainfo: $out"
  # The entry starts an installed command and shows an installed icon.
  exec=$(sed -n 's/^Exec=//p' "$desktop")
  [ -x "$root/usr/bin/${exec%% *}" ] || fail "Exec=$exec is not an installed command"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [ "$icon" = "$id" ] || fail "Icon=$icon, not $id"
  for n in 16 32 48 64 128 256; do
    out=$(file -b "$root/usr/share/icons/hicolor/${n}x${n}/apps/$icon.png")
    [[ $out == "PNG image data, $n x $n,"* ]] || fail "the ${n}x${n} icon is not a $n pixel PNG: $out"
  done
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo launches no $id.desktop"
  grep -q "<release version=\"$CORVATCH_VERSION\"" "$metainfo" || fail "metainfo's release is not $CORVATCH_VERSION"
  # Manual pages that render without a warning.
  for page in corvatch-tool corvatch-sim corvatchctl; do
    out=$(gzip -dc "$root/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on $page(1)"
    [ -z "$out" ] || fail "groff warns on $page(1): $out"
  done
  # The installed programs answer without a display.
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/corvatch-tool" --version)
  [ "${out%%$'\n'*}" = "corvatch-tool (Corvatch Tool) $CORVATCH_VERSION" ] || fail "installed corvatch-tool --version says: $out"
  for command in corvatch-sim corvatchctl; do
    out=$("$root/usr/bin/$command" --version)
    [ "$out" = "$command (Corvatch Tool) $CORVATCH_VERSION" ] || fail "installed $command --version says: $out"
  done
  # Debian's documents: the copyright file in the machine-readable format,
  # under the licence the metainfo states, whose text is the tree's LICENSE;
  # the changelog's newest entry is this version.
  local doc=$root/usr/share/doc/corvatch-tool license
  head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the copyright file is not in the machine-readable format"
  license=$(sed -n '/^Files: \*$/,/^$/s/^License: //p' "$doc/copyright")
  [ "$license" = "$CORVATCH_LICENSE" ] || fail "the copyright file's licence is '$license', not $CORVATCH_LICENSE"
  grep -q "<project_license>$CORVATCH_LICENSE</project_license>" "$metainfo" || fail "metainfo's licence is not $CORVATCH_LICENSE"
  if [ -f "/usr/share/common-licenses/$CORVATCH_LICENSE" ]; then
    cmp -s "$CORVATCH_SOURCE_DIR/LICENSE" "/usr/share/common-licenses/$CORVATCH_LICENSE" \
      || fail "LICENSE is not the text of $CORVATCH_LICENSE"
  fi
  out=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version) || fail "dpkg-parsechangelog rejects changelog.gz"
  [ "$out" = "$CORVATCH_VERSION" ] || fail "the changelog's newest version is '$out', not $CORVATCH_VERSION"
  gzip -dc "$doc/README.md.gz" | cmp -s - "$CORVATCH_SOURCE_DIR/README.md" || fail "README.md.gz is not the README"
  # The publisher's addresses: the About box shows the metainfo's.
  grep -q "<url type=\"homepage\">https://$CORVATCH_WEBSITE/" "$metainfo" || fail "metainfo's homepage is not on $CORVATCH_WEBSITE"
  out=$(strings "$root/usr/bin/corvatch-tool")
  grep -qF "Web:	$CORVATCH_WEBSITE" <<<"$out" && grep -qF "Email:	$CORVATCH_EMAIL" <<<"$out" \
    || fail "the About box does not show $CORVATCH_WEBSITE and $CORVATCH_EMAIL"
  # bash-completion finds the completion by itself, as it does on first TAB.
  out=$(env -i PATH="$PATH" HOME="$scratch" BASH_COMPLETION_USER_DIR="$scratch/none" XDG_DATA_DIRS="$root/usr/share" \
    bash --norc --noprofile -c '. /usr/share/bash-completion/bash_completion; __load_completion corvatchctl; complete -p corvatchctl' 2>&1)
  [ "$out" = "complete -F _corvatchctl corvatchctl" ] || fail "bash-completion does not load corvatchctl's completion: $out"
  # The About box reads the version block from the program's own file.
  # (Whole outputs are read before matching: grep -q would stop reading
  # early, and pipefail would count the writer's broken pipe as a failure.)
  out=$(readelf -S -W "$root/usr/bin/corvatch-tool")
  grep -q '\.corvatch_version' <<<"$out" || fail "the installed program lost its version block"
}

case $mode in
  tree)
    DESTDIR=$scratch/root "$CMAKE_COMMAND" --install "$build" --prefix /usr >"$scratch/install.log" \
      || { cat "$scratch/install.log" >&2; exit 1; }
    check_files "$scratch/root"
    check_contents "$scratch/root"
    ;;
  deb)
    # The builds compile everything anew: no compiler cache stands between
    # them. Each is timed, and said, for the cost of the check. The test
    # suites, which tools/test.sh runs on these same sources, are left out
    # of them (nocheck), as they would double the check's time; the
    # package's own test step is what a plain dpkg-buildpackage runs.
    build_package() {  # folder, then environment settings
      local folder=$1 start=$SECONDS
      shift
      env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER "$@" \
        bash "$CORVATCH_SOURCE_DIR/tools/package.sh" --source "$folder" >/dev/null || exit 1
      echo "package built in $folder in $((SECONDS - start)) s"
    }
    nocheck=(DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck)
    build_package "$scratch/one" TZ=UTC LC_ALL=C.UTF-8 "${nocheck[@]}"
    build_package "$scratch/the-second-build" TZ=XYZ-13 LC_ALL=C "${nocheck[@]}"
    for file in "$scratch"/one/*.deb "$scratch"/one/*.dsc "$scratch"/one/*.tar.xz; do
      cmp "$file" "$scratch/the-second-build/${file##*/}" \
        || fail "${file##*/} differs between two builds of one tree: not reproducible"
    done
    debs=("$scratch"/one/corvatch-tool_"$CORVATCH_VERSION"_*.deb)
    [ -f "${debs[0]}" ] || { fail "no corvatch-tool_${CORVATCH_VERSION}_<arch>.deb made"; ls "$scratch/one" >&2; exit 1; }
    deb=${debs[0]}
    dsc=$scratch/one/corvatch-tool_$CORVATCH_VERSION.dsc
    [ -f "$dsc" ] || fail "no source package corvatch-tool_$CORVATCH_VERSION.dsc made"
    [ -f "$scratch"/one/corvatch-tool-dbgsym_"$CORVATCH_VERSION"_*.deb ] || fail "no debug symbols package made"
    # Every file is as old as the release (the changelog's date), not the build.
    epoch=$(cd "$CORVATCH_SOURCE_DIR" && dpkg-parsechangelog -S Timestamp)
    newer=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk -v d="$(date -u -d "@$epoch" '+%F %T')" \
      '$4 " " $5 > d')
    [ -z "$newer" ] || fail "files newer than the release in the package: $newer"
    # debian/changelog is written from CHANGELOG.md.
    bash "$CORVATCH_SOURCE_DIR/tools/debian-changelog.sh" --check || fail "debian/changelog is not CHANGELOG.md's"
    [ "$(dpkg-deb -f "$deb" Package)" = corvatch-tool ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$CORVATCH_VERSION" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    # Read off the binaries, plus the window's font, which nothing links to.
    for p in fonts-liberation libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libudev1 libelf1; do
      case ", $depends," in
        *", $p,"* | *", $p ("*) ;;
        *) fail "Depends lacks $p: $depends" ;;
      esac
    done
    dpkg-deb -x "$deb" "$scratch/root"
    check_files "$scratch/root"
    check_contents "$scratch/root"
    for program in corvatch-tool corvatch-sim corvatchctl; do
      out=$(readelf -S -W "$scratch/root/usr/bin/$program")
      ! grep -qE ' \.(comment|note) ' <<<"$out" || fail "$program keeps a .comment or .note section"
    done
    # The description as Debian's policy has it: wrapped, no list separator.
    out=$(dpkg-deb -f "$deb" Description)
    ! grep -q ';' <<<"$out" || fail "the description holds a ';': $out"
    # lintian: no error and no warning; its info tags are shown too.
    if [ "$CORVATCH_LINTIAN" = 1 ]; then
      # (lintian leaves its own scratch files in TMPDIR: this check's.)
      out=$(TMPDIR=$scratch lintian --display-info "$deb" "$dsc" 2>&1) || fail "lintian failed to run: $out"
      echo "$out"
      ! grep -qE '^[EW]: ' <<<"$out" || fail "lintian reports errors or warnings"
    fi
    ;;
  *) echo "usage: check-install.sh tree BUILD_DIR | deb" >&2; exit 64 ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "ok: $mode"
