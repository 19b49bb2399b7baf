// The long version of the kill loop of tests/e2e/recovery.test.mjs: rounds of scripted
// editing in headless Chromium, each ended by SIGKILL of the host at a random moment, then
// a new host on the same data folder, a reload and Restore. Counts the rounds whose
// restored project was older than the project 1.5 s before the kill (goal: 0).
//   QS_BUILD_DIR=build/linux node bench/recovery-kills.bench.mjs [--rounds N]   (default 60)
import { launchBrowser, removeDir } from "../tests/e2e/harness.mjs";
import { killRounds } from "../tests/e2e/recovery-support.mjs";

const at = process.argv.indexOf("--rounds");
const ROUNDS = at > 0 ? Number(process.argv[at + 1]) : 60;

const browser = await launchBrowser();
try {
  let offered = 0;
  const { lost, dataDir } = await killRounds(browser, ROUNDS, {
    onRound: (r) => {
      if (r.offered) offered += 1;
    },
  });
  removeDir(dataDir);
  console.log(`${ROUNDS} kills of the host: ${offered} offers, ${lost.length} rounds restored older work`);
  for (const l of lost) console.log(`  round ${l.round}: ${JSON.stringify(l)}`);
  process.exitCode = lost.length === 0 ? 0 : 1;
} finally {
  await browser.close();
}
