#!/usr/bin/env bash
# Installs what is missing, checks that the scripts use only commands that setup
# installs, builds and runs every test: host tests (ctest), page unit tests and
# end-to-end tests (node --test), the bounded fuzz run, the Windows build's tests under
# Wine, and the two packages (built, installed, started, removed). Set
# QS_SKIP="windows fuzz e2e package" to leave areas out while developing (step names:
# commands format build-linux host host-assert e2e js-unit fuzz windows package leftovers).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
skip=" ${QS_SKIP:-} "

bash scripts/setup.sh || exit 1

# Temporary files of the run go into a folder of its own. The last step fails when the
# run left anything there, in /tmp or in $HOME; the folder goes at the end either way.
TMPDIR=$(mktemp -d -t qs-test.XXXXXX) || exit 1
chmod 1777 "$TMPDIR"  # as /tmp: tests that drop privileges make folders there too
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
before_run=$(bash scripts/leftovers.sh list)
leftovers() { bash scripts/leftovers.sh compare - <<<"$before_run"; }

failed=()
step() {  # step NAME COMMAND...
  local name=$1; shift
  if [[ $skip == *" $name "* ]]; then echo "== $name: skipped"; return; fi
  echo "== $name"
  local t0=$SECONDS
  if "$@"; then echo "== $name: ok ($((SECONDS - t0)) s)"; else echo "== $name: FAILED"; failed+=("$name"); fi
}

build_linux() { bash scripts/build.sh linux; }
host_tests() { ctest --preset linux -j "$(nproc)" --timeout 300; }
# The store's and the server's tests once more with their assert()s compiled in: every other
# build defines NDEBUG. Only those test programs are built (build/linux-assert).
host_assert() { bash scripts/build.sh linux-assert && ctest --preset linux-assert -j "$(nproc)" --timeout 300; }
# node --test runs with a time limit for each test (tests/time-limit.mjs), far above the
# slowest honest test on a two-core machine, so that a test that hangs fails under its own
# name and the run goes on; --test-force-exit (Node 20.14 and later) ends a file whose
# timed-out test left a browser or server behind. The page's modules use the browser's
# global crypto, which Node 18 (Debian 12's) has only behind a flag.
node_flags() {
  nodeFlags=(--import "$root/tests/time-limit.mjs")
  (($(node -p 'parseInt(process.versions.node)') >= 19)) || nodeFlags+=(--experimental-global-webcrypto)
  if node --help | grep -q -- --test-force-exit; then nodeFlags+=(--test-force-exit); fi
}
js_unit() {
  node_flags
  QS_TEST_TIMEOUT_MS=60000 node "${nodeFlags[@]}" --test tests/js/
}
e2e() {
  export QS_BUILD_DIR=$root/build/linux
  node_flags
  # -noreset: Xvfb otherwise resets when its last client leaves, and a window test that
  # connects during the reset fails with "cannot open display".
  QS_TEST_TIMEOUT_MS=240000 xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
    node "${nodeFlags[@]}" --test --test-concurrency=1 tests/e2e/
}
fuzz() { if [ -f scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi; }
windows() { if [ -f scripts/test-windows.sh ]; then bash scripts/test-windows.sh; fi; }
package() { bash scripts/test-package.sh; }
format() { bash scripts/format.sh --check; }

commands() { bash scripts/check-commands.sh && node --test tests/scripts/; }
step commands commands
step format format
step build-linux build_linux
if [[ ${#failed[@]} -eq 0 ]]; then
  step host host_tests
  step host-assert host_assert
  step e2e e2e
fi
step js-unit js_unit
step fuzz fuzz
step windows windows
step package package
step leftovers leftovers

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test steps passed"
