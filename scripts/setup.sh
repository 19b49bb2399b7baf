#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm packages). Safe to run again.
# Usage: scripts/setup.sh [extra-debian-package ...]
#        scripts/setup.sh --list    prints the packages it installs, one a line
set -euo pipefail
cd "$(dirname "$0")/.."
list=""
if [ "${1:-}" = --list ]; then list=1; shift; fi

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  chromium xvfb xauth xdotool x11-utils imagemagick openssl
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  clang-14 libclang-rt-14-dev clang-format-14
  dpkg-dev lintian zip unzip
  "$@"
)
if [ -n "$list" ]; then printf '%s\n' "${packages[@]}" nodejs npm; exit 0; fi
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  echo "setup: on a fresh machine this takes about 5 minutes; apt shows its progress below."
  export DEBIAN_FRONTEND=noninteractive
  # A progress bar on a terminal; plain lines (one per download, unpack, set-up) in a log.
  progress=(-q)
  [ -t 1 ] && progress=(-o Dpkg::Progress-Fancy=1)
  apt-get update "${progress[@]}"
  apt-get install -y "${progress[@]}" --no-install-recommends "${missing[@]}"
fi

# npm packages, pinned by package-lock.json.
if [ ! -d node_modules/three ] || [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/prettier ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
