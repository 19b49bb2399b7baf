#!/usr/bin/env bash
# Builds what a user installs, into build/package/:
#   quarro-studio_<version>_amd64.deb            from the Linux build
#   quarro-studio-<version>-windows-x64.zip      from the Windows build
# Usage: scripts/package.sh [deb] [zip]   (both when none is named)
# The .deb is put together with dpkg-deb from a staged tree: one program, its desktop
# entry, icons and documents need no install rules, and every file and control field
# stays visible here. Depends is computed by dpkg-shlibdeps from the linked libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/package
kinds=("$@")
((${#kinds[@]})) || kinds=(deb zip)

# The one version number lives in CMakeLists.txt; the programs are built with it.
version=$(sed -n 's/^project(QuarroStudio VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$out"

build_deb() {
  local program=build/linux/quarro-studio
  [[ -x $program ]] || bash scripts/build.sh linux
  local built
  built=$("$program" --version)
  [[ $built == "Quarro Studio $version" ]] || { echo "package: $program is version '$built', not $version" >&2; exit 1; }

  local stage=$out/deb-root
  rm -rf "$stage"
  mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/applications" \
    "$stage/usr/share/doc/quarro-studio" "$stage/usr/share/man/man1"
  install -m 0755 "$program" "$stage/usr/bin/quarro-studio"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/quarro-studio"

  # Named apart from the per-user link entry (quarro-studio.desktop, hidden from menus),
  # which would otherwise shadow this one and hide the program from the menus.
  install -m 0644 resources/debian/quarro-studio-editor.desktop "$stage/usr/share/applications/"

  local size
  for size in 16 24 32 48 64 128 256; do
    mkdir -p "$stage/usr/share/icons/hicolor/${size}x${size}/apps"
    node scripts/draw-mark.mjs "$size" "$stage/usr/share/icons/hicolor/${size}x${size}/apps/quarro-studio.png" >/dev/null
  done

  local doc=$stage/usr/share/doc/quarro-studio
  install -m 0644 resources/debian/copyright "$doc/copyright"
  printf 'quarro-studio (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Quarro Studio developers <studio@quarro.example>  %s\n' \
    "$version" "$version" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")" |
    gzip -9n >"$doc/changelog.gz"
  sed "s/@VERSION@/$version/" resources/debian/quarro-studio.1 | gzip -9n >"$stage/usr/share/man/man1/quarro-studio.1.gz"

  # dpkg-shlibdeps reads debian/control of a source tree: give it a minimal one.
  local shlib=$out/shlibdeps
  rm -rf "$shlib"
  mkdir -p "$shlib/debian"
  printf 'Source: quarro-studio\n\nPackage: quarro-studio\nArchitecture: amd64\n' >"$shlib/debian/control"
  local depends
  depends=$(cd "$shlib" && dpkg-shlibdeps -O "$stage/usr/bin/quarro-studio" | sed -n 's/^shlibs:Depends=//p')
  [[ -n $depends ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  rm -rf "$shlib"

  cat >"$stage/DEBIAN/control" <<EOF
Package: quarro-studio
Version: $version
Architecture: amd64
Maintainer: Quarro Studio developers <studio@quarro.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: graphics
Priority: optional
Homepage: https://quarro.example/
Description: desktop editor for Quarro Games
 Quarro Studio is the editor in which players of the Quarro block game build
 3D constructions (Games) out of Parts and Models, sign in to the game site,
 save and open Games there, and import and export .qrro files.
EOF
  (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage/usr" -type f ! -path '*/usr/bin/*' -exec chmod 0644 {} +
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

  local deb=$out/quarro-studio_${version}_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  rm -rf "$stage"
  echo "$deb"
}

build_zip() {
  local exe=build/windows/quarro-studio.exe
  [[ -f $exe ]] || bash scripts/build.sh windows
  local name=quarro-studio-${version}-windows-x64
  local stage=$out/$name
  rm -rf "$stage"
  mkdir -p "$stage"
  cp "$exe" "$stage/quarro-studio.exe"
  x86_64-w64-mingw32-strip "$stage/quarro-studio.exe"
  mkdir -p "$stage/licences"
  cp node_modules/three/LICENSE "$stage/licences/three.js-LICENSE.txt"
  cp /usr/share/doc/libboost-dev/copyright "$stage/licences/boost-LICENSE.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$stage/licences/nlohmann-json-LICENSE.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/licences/zlib-LICENSE.txt"
  cat >"$stage/licences/README.txt" <<'EOF'
quarro-studio.exe has three.js, Boost (Asio, Beast), nlohmann-json, zlib and the
GCC and mingw-w64 runtime libraries compiled in. The licences of the first four
are in this folder; the GCC runtime is under the GPL with the GCC Runtime Library
Exception, the mingw-w64 runtime under the ZPL and public domain.
EOF
  sed "s/@VERSION@/$version/" resources/windows/README.txt | sed 's/$/\r/' >"$stage/README.txt"
  local zip=$out/$name.zip
  rm -f "$zip"
  (cd "$out" && TZ=UTC zip -qrX "$zip" "$name")
  rm -rf "$stage"
  echo "$zip"
}

for kind in "${kinds[@]}"; do
  case $kind in
    deb) build_deb ;;
    zip) build_zip ;;
    *) echo "package: unknown kind '$kind' (deb or zip)" >&2; exit 2 ;;
  esac
done
