#!/usr/bin/env bash
# Cross-builds the Windows program and runs its tests under Wine: a fresh WINEPREFIX,
# no debug noise, the null graphics driver (no display needed), one wineserver for the
# whole ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh windows

# Debian installs wine64 and wineserver only under /usr/lib/wine (not on PATH).
export PATH=/usr/lib/wine:$PATH
wine64=/usr/lib/wine/wine64
export WINEPREFIX=$(mktemp -d /tmp/qs-wine.XXXXXX)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono/Gecko installer prompts
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT

"$wine64" wineboot -i >/dev/null 2>&1
"$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# Start over so that no process of the boot keeps a desktop made without the null
# driver: windows made on it fail.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
# Services again, with no terminal: a service started by a test would hold its output
# pipe open and ctest would wait for it until the time-out.
"$wine64" wineboot </dev/null >/dev/null 2>&1
ctest --preset windows -j 2 --timeout 300
