#!/usr/bin/env bash
# Local trial against the reference game site: starts tests/site/server.mjs (HTTPS with
# a throw-away test certificate authority under build/) and a studio server pointed at
# it, then prints the page address to open in a browser. Ctrl+C stops both.
# In the page: "Log in" with a fixture account (ada / lovelace-1815 or
# grace / hopper-1906), build, File > Save Game, reload the page, log in again and
# File > Open Game…. Games live in the site's memory until the script ends.
#
#   scripts/site-trial.sh [SITE OPTIONS]          interactive trial
#   scripts/site-trial.sh --check [SITE OPTIONS]  the same trial driven once in headless
#                                                 Chromium; exit status 0 when it worked
# Site options go to the site (for example --port 8443 or --accounts FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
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

if [ "$check" = 0 ]; then
  echo "Studio page address (open it in a browser on this machine):"
  exec build/linux/studio-serve "$data" --site "$origin" --ca "$ca" <&3
fi

exec 4< <(exec build/linux/studio-serve "$data" --site "$origin" --ca "$ca" <&3)
studio_pid=$!
trap 'kill "$site_pid" "$hold_pid" "$studio_pid" 2>/dev/null || true' EXIT
read -r address <&4
echo "Studio: $address"
QS_TRIAL_ADDRESS=$address node --input-type=module <<'EOF'
// Signs in, builds, saves, reloads the page, signs in again and opens the Game.
import { launchBrowser } from './tests/e2e/harness.mjs';

const address = process.env.QS_TRIAL_ADDRESS;
const browser = await launchBrowser();
const step = (text) => console.log(`- ${text}`);
const statusIs = (page, text) => page.waitForFunction(
  (t) => document.getElementById('build-save-status').textContent === t, text, { polling: 50, timeout: 60000 });
async function logIn(page) {
  await page.click('#studio-login');
  await page.fill('#studio-login-form input[name="username"]', 'ada');
  await page.fill('#studio-login-form input[name="password"]', 'lovelace-1815');
  await page.click('#studio-login-submit');
  await statusIs(page, 'Signed in as ada.');
}
try {
  const page = await (await browser.newContext({ viewport: { width: 900, height: 600 } })).newPage();
  await page.goto(address);
  await logIn(page);
  step('signed in as ada');
  await page.click('#build-add-block');
  await page.click('#build-add-block');
  const rows = () => page.locator('#explorer-tree [role="treeitem"]').count();
  const built = await rows();
  step(`built: Add Part twice (${built} rows in the Explorer)`);
  await page.click('#build-file-menu > summary');
  await page.click('#build-save');
  await page.fill('#studio-game-name input[name="name"]', 'Trial tower');
  await page.keyboard.press('Enter');
  await statusIs(page, 'Saved "Trial tower".');
  step('saved "Trial tower"');
  await page.reload();
  await logIn(page);
  await page.click('#build-file-menu > summary');
  await page.click('#build-open');
  await page.locator('#studio-games button', { hasText: 'Trial tower' }).first().click();
  await statusIs(page, 'Opened "Trial tower".');
  if ((await rows()) !== built) throw new Error(`the opened Game shows ${await rows()} rows, not ${built}`);
  step('reloaded the page, signed in again and opened "Trial tower"');
  console.log('Trial passed.');
} catch (error) {
  console.error(`Trial failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
EOF
