#!/usr/bin/env bash
# Builds the host's test programs with clang-14 under a sanitizer and runs the ones whose
# code has threads, sockets or file formats of its own (the server, the studio's routes
# and account proxy, the HTTPS client, the preferences store and its endpoint, the
# parsers). The window programs are left out: GTK and WebKitGTK are not built with the
# sanitizer, so their reports would be about those libraries.
#   bash scripts/sanitize.sh thread     ThreadSanitizer, in build/tsan
#   bash scripts/sanitize.sh address    AddressSanitizer with UndefinedBehaviorSanitizer and
#                                       leak checks, in build/asan
# Not part of the test run: each build takes several minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
  thread)
    flags="-fsanitize=thread"
    dir=build/tsan
    ;;
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    dir=build/asan
    ;;
  *)
    echo "usage: bash scripts/sanitize.sh thread|address" >&2
    exit 2
    ;;
esac

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null

programs=(studio_server_test studio_test account_proxy_linux_test account_client_linux_test preferences_test
  prefsdb_crash_test prefsdb_damage_test prefsdb_format_test request_parsing_test deeplink_test
  startup_trace_test text_test)
cmake --build "$dir" -j "$(nproc)" --target "${programs[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for p in "${programs[@]}"; do
  filter=()
  # That test caps the address space at 1 TiB, below what the sanitizers reserve.
  [[ $p == prefsdb_damage_test ]] && filter=(--gtest_filter=-*HugeSparseFile*)
  echo "== $p"
  "$dir/tests/$p" "${filter[@]}" --gtest_brief=1 || failed+=("$p")
done
if ((${#failed[@]})); then
  echo "sanitizer run failed: ${failed[*]}"
  exit 1
fi
echo "sanitizer run passed"
