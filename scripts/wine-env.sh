# Sourced by the scripts that run Windows programs under Wine: a fresh WINEPREFIX, no
# debug noise, the null graphics driver (no display needed) and one wineserver kept
# running, all undone on exit. Debian keeps wine64 and wineserver out of PATH.
export PATH=/usr/lib/wine:$PATH
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$(mktemp -d /tmp/qs-wine.XXXXXX)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono/Gecko installer prompts
wine_cleanup() { "$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap wine_cleanup EXIT

"$wine64" wineboot -i >/dev/null 2>&1
"$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# Start over so that no process of the boot keeps a desktop made without the null
# driver: windows made on it fail.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
"$wineserver" -p </dev/null >/dev/null 2>&1
# Services again, with no terminal: a service started by a test would hold its output
# pipe open and the caller would wait for it until its time-out.
"$wine64" wineboot </dev/null >/dev/null 2>&1
