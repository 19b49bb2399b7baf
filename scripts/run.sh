#!/usr/bin/env bash
# Installs what is missing, builds the program and starts Quarro Studio. Extra arguments
# go to the program (for example a quarro-studio://game/<id> link).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh linux quarro-studio
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/linux/quarro-studio "$@"
fi

# No display: a virtual one (Xvfb) for as long as the studio runs. Not xvfb-run, which
# leaves its folder behind when Ctrl+C stops it. Xvfb runs in a session of its own, so
# Ctrl+C reaches only the studio, which closes as its close button does; the display and
# this script's folder (the display's access cookie) go once the studio has ended.
echo "No display found: starting Quarro Studio under a virtual display (Xvfb)."
xdir=$(mktemp -d -t qs-run.XXXXXX)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$xdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$xdir/auth" add :0 . "$cookie"
mkfifo "$xdir/display"
setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -auth "$xdir/auth" \
  3>"$xdir/display" </dev/null >"$xdir/xvfb.log" 2>&1 &
xvfb=$!
read -r number <"$xdir/display" || true
if [ -z "${number:-}" ]; then
  cat "$xdir/xvfb.log" >&2
  echo "run: Xvfb did not start" >&2
  exit 1
fi
xauth -q -f "$xdir/auth" add ":$number" . "$cookie"
DISPLAY=:$number XAUTHORITY=$xdir/auth build/linux/quarro-studio "$@"
