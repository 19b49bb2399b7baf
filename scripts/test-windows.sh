#!/usr/bin/env bash
# Cross-builds the Windows program and runs its tests under Wine (scripts/wine-env.sh:
# a fresh prefix, the null graphics driver, one wineserver for the whole ctest run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh windows

source scripts/wine-env.sh
ctest --preset windows -j 2 --timeout 300
