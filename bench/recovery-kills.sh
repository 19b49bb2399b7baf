#!/usr/bin/env bash
# The long kill loops of the recovery tests: SIGKILL of the host at random moments during
# scripted editing in headless Chromium (default 60 rounds), then of the page's process in
# the real Linux window under Xvfb (default 50 rounds). Each round checks that the restored
# work is not older than the work on screen 1.5 s before the kill.
#   bash bench/recovery-kills.sh [HOST_ROUNDS [WINDOW_ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
export QS_BUILD_DIR=${QS_BUILD_DIR:-$PWD/build/linux}
node bench/recovery-kills.bench.mjs --rounds "${1:-60}"
QS_RECOVERY_WINDOW_ROUNDS=${2:-50} xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node --test --test-concurrency=1 tests/e2e/recovery-window.test.mjs
