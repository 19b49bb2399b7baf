#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays the committed seed corpus, then fuzzes for a
# bounded time. Exits non-zero on any crash, sanitizer report, time-out or broken
# invariant; findings are kept in build/fuzz/findings/.
#   QS_FUZZ_SECONDS  fuzzing time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QS_FUZZ_SECONDS:-60}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target prefsdb_fuzz -j "$(nproc)"

findings=build/fuzz/findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # run NAME BINARY CORPUS_DIR
  local name=$1 bin=$2 seeds=$3
  echo "fuzz: $name: replaying $(ls "$seeds" | wc -l) seeds"
  "$bin" -timeout=10 -rss_limit_mb=2048 "$seeds"/* 2>"$work/$name-replay.log" || {
    tail -n 60 "$work/$name-replay.log"; echo "fuzz: $name: a seed fails"; return 1; }
  echo "fuzz: $name: fuzzing for ${seconds} s"
  mkdir -p "$work/$name"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=32768 \
      -print_final_stats=1 -artifact_prefix="$findings/$name-" "$work/$name" "$seeds" \
      2>"$work/$name.log"; then
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name: FAILED (inputs in $findings)"
    return 1
  fi
  grep -E "stat::number_of_executed_units|DONE" "$work/$name.log" | tail -n 2 || true
}

run prefsdb build/fuzz/prefsdb/prefsdb_fuzz tests/fuzz/corpus/prefsdb
