#!/usr/bin/env bash
# The Windows installer and a portable zip of the same folder:
#
#   bash tools/build-qt-windows.sh     # once: Qt for Windows (most of an hour)
#   bash tools/package-windows.sh      # build/windows-package/corvatch-tool-<version>-setup.exe
#                                      #                   and corvatch-tool-<version>-windows.zip
#
# Builds the programs for Windows (mingw-w64) against the cached Qt,
# installs them with the libraries they use into one folder (the list is
# in packaging/windows/CMakeLists.txt), strips it, checks that nothing in
# it keeps debugging sections and that corvatchctl.exe needs no DLL but the
# system's, says its size, and makes an NSIS
# installer of it (packaging/windows/installer.nsi.in). Names and version
# come from the version data, as the program's version block does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/deps.sh
corvatch_install_deps g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis zip

qt=${CORVATCH_QT_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/corvatch/qt6-windows-6.4.2}
if [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
  echo "package-windows: no Qt for Windows at $qt; build it first: bash tools/build-qt-windows.sh" >&2
  exit 1
fi
qt=$(cd "$qt" && pwd -P)

build=${CORVATCH_WINDOWS_PACKAGE_BUILD:-$root/build/windows-package}
stage=$build/stage
# CORVATCH_WINDOWS_CROSS: a Windows build against the same Qt to take the
# programs from (the test stage's), instead of one of the package's own.
cross=${CORVATCH_WINDOWS_CROSS:-$build/cross}
echo "=== Windows programs (mingw-w64, Qt $qt)"
if [ -z "${CORVATCH_WINDOWS_CROSS:-}" ]; then
  cmake --preset windows -B "$cross" -DCORVATCH_BUILD_UI=ON -DCORVATCH_QT_PREFIX="$qt" \
    -DBUILD_TESTING=OFF -DCORVATCH_WERROR=OFF >/dev/null
fi
cmake --build "$cross" -j"$(nproc)" --target CorvatchTool corvatchctl
rm -rf "$stage"
cmake --install "$cross" --prefix "$stage" >/dev/null
find "$stage" \( -name '*.exe' -o -name '*.dll' \) -print0 | xargs -0 x86_64-w64-mingw32-strip --strip-unneeded

# What ships is lean: no file keeps a debugging section (the build
# machine's runtime DLLs have them: libstdc++-6.dll is 24 MB so, 2 MB
# without), and corvatchctl.exe stands alone, needing no Qt and no DLL of
# the compiler's.
while IFS= read -r -d '' f; do
  if x86_64-w64-mingw32-objdump -h "$f" | grep -q ' \.debug_'; then
    echo "package-windows: ${f#"$stage"/} still has debugging sections after stripping" >&2
    exit 1
  fi
done < <(find "$stage" \( -name '*.exe' -o -name '*.dll' \) -print0)
if x86_64-w64-mingw32-objdump -p "$stage/corvatchctl.exe" | grep -iE 'DLL Name: (Qt6|libstdc|libgcc|libwinpthread)'; then
  echo "package-windows: corvatchctl.exe needs the DLLs above; it must be linked -static" >&2
  exit 1
fi

version=$(sed -n 's/^!define VERSION "\(.*\)"$/\1/p' "$cross/installer.nsi")
name=corvatch-tool-$version

# The installer's file lists: one File line a file, in its folder; the
# uninstaller removes the same files, then the folders it made when empty.
files=$build/files.nsh
remove=$build/remove.nsh
: >"$files"
: >"$remove"
(cd "$stage" && find . -type d | sort) | while read -r d; do
  d=${d#./}
  [ "$d" = . ] && d=
  win=${d//\//\\}
  echo "SetOutPath \"\$INSTDIR${win:+\\$win}\"" >>"$files"
  (cd "$stage/${d:-.}" && find . -maxdepth 1 -type f | sort) | while read -r f; do
    f=${f#./}
    echo "File \"$stage/${d:+$d/}$f\"" >>"$files"
    echo "Delete \"\$INSTDIR\\${win:+$win\\}$f\"" >>"$remove"
  done
done
(cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r d; do
  d=${d#./}
  echo "RMDir \"\$INSTDIR\\${d//\//\\}\"" >>"$remove"
done
echo 'SetOutPath "$INSTDIR"' >>"$files"

echo "=== installer"
makensis -V2 -INPUTCHARSET UTF8 -DSTAGE="$stage" -DFILES="$files" -DREMOVE="$remove" \
  -DOUTFILE="$build/$name-setup.exe" "$cross/installer.nsi"

echo "=== portable zip"
rm -rf "$build/$name" "$build/$name-windows.zip"
cp -a "$stage" "$build/$name"
(cd "$build" && zip -qr "$name-windows.zip" "$name")
rm -rf "${build:?}/$name"

ls -l "$build/$name-setup.exe" "$build/$name-windows.zip"
echo "installed size: $(du -sk "$stage" | cut -f1) kB in $(find "$stage" -type f | wc -l) files" \
  "(corvatchctl.exe alone: $(du -k "$stage/corvatchctl.exe" | cut -f1) kB)"
