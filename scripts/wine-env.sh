# Sourced by the scripts that run Windows programs under Wine: a fresh WINEPREFIX, no
# debug noise, the null graphics driver (no display needed) and one wineserver kept
# running, all undone on exit. Debian keeps wine64 and wineserver out of PATH.
export PATH=/usr/lib/wine:$PATH
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$(mktemp -d -t qs-wine.XXXXXX)
export WINEDEBUG=-all
# No Mono/Gecko installer prompts; no menu builder, which would write menu entries and
# folders under ~/.config and ~/.local/share.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# wineserver keeps its socket in a folder named after the prefix's device and inode,
# server-DEV-INODE, inside $TMPDIR/wine-XXXXXX (Debian's Wine) or /tmp/.wine-UID: it goes
# with the prefix, and its parent when nothing else is left in it.
wine_server_name=server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")
wine_cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  local d
  for d in "${TMPDIR:-/tmp}"/wine-*/"$wine_server_name" /tmp/.wine-"$(id -u)"/"$wine_server_name"; do
    [ -d "$d" ] || continue
    rm -rf "$d"
    rmdir "${d%/*}" 2>/dev/null || true
  done
}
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
