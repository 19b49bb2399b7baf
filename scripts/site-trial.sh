#!/usr/bin/env bash
# Local trial against the reference game site: starts tests/site/server.mjs (HTTPS with
# a throw-away test certificate authority under build/) and a studio server pointed at
# it, then prints the page address to open in a browser. Ctrl+C stops both.
# Extra arguments go to the site (for example --port 8443 or --accounts FILE).
# Fixture accounts: ada / lovelace-1815 and grace / hopper-1906.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/linux/studio-serve ]; then
  cmake --preset linux >/dev/null
  cmake --build build/linux --target studio-serve
fi
data=${QS_TRIAL_DATA:-build/site-trial}
mkdir -p "$data"

coproc SITE { exec node tests/site/server.mjs "$@"; }
site_pid=$SITE_PID
# Standard input of the studio server stays open (it ends when its input closes), also
# when this script runs without a terminal.
exec 3< <(exec sleep infinity)
hold_pid=$!
trap 'kill "$site_pid" "$hold_pid" 2>/dev/null || true' EXIT
read -r hello <&"${SITE[0]}"
origin=$(node -e 'console.log(JSON.parse(process.argv[1]).origin)' "$hello")
ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca)' "$hello")
echo "Game site: $origin (test CA: $ca)"
echo "Studio page address (open it in a browser on this machine):"
build/linux/studio-serve "$data" --site "$origin" --ca "$ca" <&3
