#!/usr/bin/env bash
# Installs what is missing, builds and starts Quarro Studio. Extra arguments go to the
# program (for example a quarro-studio://game/<id> link).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh linux
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Quarro Studio under a virtual display (Xvfb)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/linux/quarro-studio "$@"
fi
exec build/linux/quarro-studio "$@"
