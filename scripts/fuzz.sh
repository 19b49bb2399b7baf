#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays each target's committed seed corpus, then fuzzes
# it. Exits non-zero on any crash, sanitizer report, time-out or broken invariant;
# findings are kept in build/fuzz/findings/.
#   QS_FUZZ_SECONDS  fuzzing time per target (default 60)
#   QS_FUZZ_RUNS     a long run instead: this many executions per target (e.g. 10000000);
#                    the grown corpus is kept in build/fuzz/corpus/ and reused by the next
#                    long run, and the log in build/fuzz/logs/
#   QS_FUZZ_TARGETS  the targets to run (default: all of them)
#   QS_FUZZ_TIMEOUT  seconds one input may take before it counts as a hang (default 10;
#                    raise it on a loaded machine, where a starved run trips it falsely)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QS_FUZZ_SECONDS:-60}
runs=${QS_FUZZ_RUNS:-}
timeout=${QS_FUZZ_TIMEOUT:-10}
targets=${QS_FUZZ_TARGETS:-prefsdb http studiolink prefsjson prefsmerge}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

cmake --preset fuzz >/dev/null
for t in $targets; do cmake --build build/fuzz --target "${t}_fuzz" -j "$(nproc)"; done

findings=build/fuzz/findings
mkdir -p "$findings" build/fuzz/logs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # run NAME
  local name=$1 bin seeds corpus log
  bin=$(find build/fuzz -name "${name}_fuzz" -type f -perm -u+x | head -n 1)
  seeds=tests/fuzz/corpus/$name
  echo "fuzz: $name: replaying $(ls "$seeds" | wc -l) seeds"
  "$bin" -timeout="$timeout" -rss_limit_mb=2048 "$seeds"/* 2>"$work/$name-replay.log" || {
    tail -n 60 "$work/$name-replay.log"; echo "fuzz: $name: a seed fails"; return 1; }
  local limit=(-max_total_time="$seconds")
  corpus=$work/$name
  log=$work/$name.log
  if [ -n "$runs" ]; then
    limit=(-runs="$runs")
    corpus=build/fuzz/corpus/$name
    log=build/fuzz/logs/$name-$(date -u +%Y%m%dT%H%M%SZ).log
    echo "fuzz: $name: $runs executions (log $log)"
  else
    echo "fuzz: $name: fuzzing for ${seconds} s"
  fi
  mkdir -p "$corpus"
  if ! "$bin" "${limit[@]}" -timeout="$timeout" -rss_limit_mb=2048 -max_len=32768 \
      -print_final_stats=1 -artifact_prefix="$findings/$name-" "$corpus" "$seeds" \
      2>"$log"; then
    tail -n 60 "$log"
    echo "fuzz: $name: FAILED (inputs in $findings)"
    return 1
  fi
  grep -E "stat::number_of_executed_units|DONE" "$log" | tail -n 2 || true
}

for t in $targets; do run "$t"; done
