#!/usr/bin/env bash
# Builds the two packages (scripts/package.sh) and tests them as a user gets them:
#   .deb  lintian; installed with dpkg on this machine (root); the installed program's
#         version, its window and page under Xvfb; removal and purge leave no file of
#         the package and keep the user's data folder
#   .zip  its contents; the unpacked program under Wine: its version, the loader-missing
#         and runtime-missing messages, and the page with the fake runtime; then a .zip
#         made with a loader built in (the fake runtime's), which opens the page with no
#         file beside it
# Needs the Linux and Windows builds (scripts/test.sh runs it after both).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fail() { echo "test-package: $*" >&2; exit 1; }

version=$(sed -n 's/^project(QuarroStudio VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
# One version number: the npm metadata and the Windows manifest follow CMakeLists.txt.
[[ $(node -p 'require("./package.json").version') == "$version" ]] || fail "package.json's version is not $version"
grep -q "version=\"$version.0\"" build/windows/resources/quarro-studio.manifest ||
  fail "the Windows manifest does not carry $version.0"

mapfile -t made < <(bash scripts/package.sh deb zip)
deb=${made[0]}
zip=${made[1]}
[[ $deb == */quarro-studio_${version}_amd64.deb && -f $deb ]] || fail "no .deb: ${made[*]}"
[[ $zip == */quarro-studio-${version}-windows-x64.zip && -f $zip ]] || fail "no .zip: ${made[*]}"

# ---- Debian package ----------------------------------------------------------------
# No errors or warnings, and no hardening tags among the informational ones: the program
# is built with the distribution's hardening flags.
# lintian leaves its ELF cache in TMPDIR: a folder of its own, removed after.
lintian_tmp=$(mktemp -d -t qs-lintian.XXXXXX)
status=0
report=$(TMPDIR=$lintian_tmp lintian -I --fail-on error,warning "$deb" 2>&1) || status=$?
rm -rf "$lintian_tmp"
if ((status)); then
  echo "$report" >&2
  fail "lintian found errors or warnings"
fi
if grep -q 'hardening-' <<<"$report"; then
  echo "$report" >&2
  fail "lintian reports missing hardening"
fi
# libcurl needs the system's certificates to reach the site over HTTPS, also where
# recommended packages are not installed.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx ' *ca-certificates' || fail "Depends lacks ca-certificates"
# The program opens libcurl on its first exchange with the site, so no library scan finds it.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -q '^ *libcurl4 ' || fail "Depends lacks libcurl4"

if dpkg-query -W -f='${Status}' quarro-studio 2>/dev/null | grep -q 'ok installed'; then
  fail "quarro-studio is already installed on this machine; remove it to run this test"
fi
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
((${#files[@]} > 5)) || fail "the .deb lists too few files"

home=$(mktemp -d -t qs-package.XXXXXX)
cleanup() {
  dpkg -P quarro-studio >/dev/null 2>&1 || true
  rm -rf "$home"
}
trap cleanup EXIT

# check-commands: own quarro-studio
dpkg -i "$deb" >/dev/null
[[ $(command -v quarro-studio) == /usr/bin/quarro-studio ]] || fail "quarro-studio is not on PATH after install"
[[ $(quarro-studio --version) == "Quarro Studio $version" ]] || fail "the installed program's version is not $version"
grep -q '^Exec=/usr/bin/quarro-studio %u$' /usr/share/applications/quarro-studio-editor.desktop ||
  fail "the system desktop entry does not start the installed program"

# The installed program in a real window: geometry, link registration, the page.
QS_PROGRAM=/usr/bin/quarro-studio xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node --test --test-name-pattern='^studio window: geometry' tests/e2e/linux-window.test.mjs

# A user's data folder, as the program leaves it; the package must not touch it.
data="$home/.local/share/Quarro Studio"
mkdir -p "$data"
echo kept >"$data/preferences.db"

dpkg -r quarro-studio >/dev/null
for f in "${files[@]}"; do
  [[ ! -e $f ]] || fail "$f is still there after dpkg -r"
done
dpkg -P quarro-studio >/dev/null 2>&1
dpkg-query -W -f='${Status}' quarro-studio 2>/dev/null | grep -q 'ok installed' && fail "still installed after dpkg -P"
compgen -G '/var/lib/dpkg/info/quarro-studio.*' >/dev/null && fail "dpkg still keeps files of the package"
[[ $(cat "$data/preferences.db") == kept ]] || fail "removing the package touched the user's data folder"
echo "test-package: .deb ok"

# ---- Windows archive ---------------------------------------------------------------
name=quarro-studio-${version}-windows-x64
unzip -q "$zip" -d "$home/zip"
for f in quarro-studio.exe README.txt licences/README.txt licences/three.js-LICENSE.txt \
         licences/boost-LICENSE.txt licences/nlohmann-json-LICENSE.txt licences/zlib-LICENSE.txt; do
  [[ -f $home/zip/$name/$f ]] || fail "the archive lacks $name/$f"
done
grep -q "WebView2 Runtime" "$home/zip/$name/README.txt" || fail "README.txt does not name the runtime"
grep -q 'build\\native\\x64\\WebView2Loader.dll' "$home/zip/$name/README.txt" ||
  fail "README.txt does not say where WebView2Loader.dll comes from"

source scripts/wine-env.sh
trap 'wine_cleanup; cleanup' EXIT
exe="$home/zip/$name/quarro-studio.exe"
got=$("$wine64" "$exe" --version </dev/null 2>/dev/null | tr -d '\r')
[[ $got == "Quarro Studio $version" ]] || fail "the unpacked program's version is '$got', not $version"
# The Windows window tests, run against the unpacked copy: the loader-missing message
# with no loader library, the runtime-missing message without a runtime, and the page
# through the fake runtime.
QS_STUDIO_EXE="Z:${exe//\//\\}" \
  "$wine64" build/windows/tests/webview_windows_test.exe \
  --gtest_filter='EditorWindow.OpensThePageAndShutsDownWhenClosed:EditorWindow.FailuresEndWithTheirMessage' </dev/null
echo "test-package: .zip ok"

# A release with the loader built in: the fake runtime stands in for Microsoft's loader.
fake=$root/build/windows/tests/fake-runtime/WebView2Loader.dll
mapfile -t made < <(QS_WEBVIEW2_LOADER_DLL=$fake bash scripts/package.sh zip)
[[ ${made[0]:-} == "$zip" && -f $zip ]] || fail "no .zip with the loader built in: ${made[*]}"
rm -rf "$home/zip"
unzip -q "$zip" -d "$home/zip"
[[ ! -e $home/zip/$name/WebView2Loader.dll ]] || fail "the archive ships a loader file beside the program"
grep -q 'WebView2Loader.dll' "$home/zip/$name/licences/README.txt" || fail "licences/README.txt does not name the loader"
QS_STUDIO_EXE="Z:${exe//\//\\}" QS_STUDIO_LOADER=built-in \
  "$wine64" build/windows/tests/webview_windows_test.exe \
  --gtest_filter='EditorWindow.OpensThePageAndShutsDownWhenClosed' </dev/null
# The archive goes back to the default program, as scripts/package.sh makes it.
bash scripts/package.sh zip >/dev/null
echo "test-package: .zip with the loader built in ok"
