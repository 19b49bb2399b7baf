#!/usr/bin/env bash
# Configures and builds one preset (default: linux); further arguments name the only
# targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-linux}
targets=()
for t in "${@:2}"; do targets+=(--target "$t"); done
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Hits across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
