#!/usr/bin/env bash
# Builds and runs the preferences store benchmark against SQLite (see bench/prefs_bench.cpp).
#   bash bench/prefs-bench.sh [DIR]     BENCH_ROUNDS=300 by default
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh libsqlite3-dev >/dev/null
mkdir -p build/bench
platform=prefsdb/file_linux.cpp
g++ -std=c++20 -O2 -DNDEBUG -Iprefsdb -Ibase bench/prefs_bench.cpp prefsdb/db.cpp prefsdb/format.cpp \
  "$platform" -lsqlite3 -o build/bench/prefs_bench
exec build/bench/prefs_bench "$@"
