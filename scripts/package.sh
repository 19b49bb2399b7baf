#!/usr/bin/env bash
# Builds what a user installs, into build/package/:
#   quarro-studio_<version>_amd64.deb            from the Linux build
#   quarro-studio-<version>-windows-x64.zip      from the Windows build
# Usage: scripts/package.sh [deb] [zip]   (both when none is named)
# QS_WEBVIEW2_LOADER_DLL=/path/to/WebView2Loader.dll (Microsoft's x64 loader from the
# WebView2 SDK) builds the .zip's program with that loader built in, in build/windows-loader,
# so that it needs no file beside it.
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

  # dpkg-shlibdeps reads debian/control of a source tree: give it a minimal one. It finds
  # the linked libraries; libcurl, which the program opens on its first exchange with the
  # game site (curl_multi_wakeup: 7.68), and ca-certificates (libcurl's trust store for the
  # game site) are added by hand.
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
Depends: $depends, libcurl4 (>= 7.68.0), ca-certificates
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

# A PE image for x64 ("PE\0\0" at the offset held at 0x3c, then machine 0x8664) that is a DLL.
is_x64_dll() {
  local pe
  pe=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ') || return 1
  [[ -n $pe ]] || return 1
  [[ $(od -An -t x1 -j "$pe" -N 6 "$1" | tr -d ' \n') == 504500006486 ]] || return 1
  (($(od -An -t u2 -j $((pe + 22)) -N 2 "$1") & 0x2000))
}

build_zip() {
  local exe=build/windows/quarro-studio.exe
  local loader=${QS_WEBVIEW2_LOADER_DLL:-}
  if [[ -n $loader ]]; then
    loader=$(realpath -e -- "$loader") || { echo "package: no file $QS_WEBVIEW2_LOADER_DLL" >&2; exit 1; }
    is_x64_dll "$loader" || { echo "package: $loader is not an x64 DLL" >&2; exit 1; }
    # A build folder of its own: the tests' build keeps running without a built-in loader.
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
    cmake --preset windows -B build/windows-loader -DQS_WEBVIEW2_LOADER_DLL="$loader" >/dev/null
    cmake --build build/windows-loader -j "$(nproc)" --target quarro-studio >&2
    exe=build/windows-loader/quarro-studio.exe
  else
    [[ -f $exe ]] || bash scripts/build.sh windows quarro-studio >&2
  fi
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
  if [[ -n $loader ]]; then
    cat >>"$stage/licences/README.txt" <<'EOF'

It also carries Microsoft's WebView2Loader.dll from the WebView2 SDK, which
Microsoft allows programs to redistribute under the SDK's licence.
EOF
  fi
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
