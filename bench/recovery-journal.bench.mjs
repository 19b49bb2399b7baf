// Main-thread time of one journal write at 8193 Parts in headless Chromium through the real
// host, against its anchor measured in the same page and rounds: writeProject of the same
// project alone. A journal write is what the recovery module does on its task: read the
// project and hand its records to the copier worker, which writes the project, makes the
// copy's text, checks its size and sends the PUT off the main thread; every round checks
// that the host kept the copy. Goal ≤ 1.2 × the anchor.
//   QS_BUILD_DIR=build/linux node bench/recovery-journal.bench.mjs [--rounds N]
import { launchBrowser, startStudio } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const at = process.argv.indexOf("--rounds");
const ROUNDS = at > 0 ? Number(process.argv[at + 1]) : 15;

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page } = await openEditor(browser, studio.url, { viewport: { width: 800, height: 600 } });
  const result = await page.evaluate(async (rounds) => {
    const { writeProject } = await import("./studio-project.js");
    const { recoveryCopier } = await import("./studio-recovery.js");
    const copier = recoveryCopier();
    const editor = window.__editor;
    const list = [];
    for (let i = 0; i < 8193; i++) {
      list.push({
        id: `p${i}`,
        type: "Part",
        name: "Part",
        parent: null,
        meshId: "1",
        block: [(i % 91) * 1.2 - 54, 0.5 + (i % 3), -Math.floor(i / 91) * 1.2, 1, 1, 1, 0, 0, 0, 1, 120, 200, 180, 0],
      });
    }
    editor.replaceProject(list, { privateReset: true });
    const journal = [];
    const anchor = [];
    const pending = [];
    for (let r = 0; r < rounds + 2; r++) {
      let t0 = performance.now();
      writeProject(editor.getProject());
      const a = performance.now() - t0;
      t0 = performance.now();
      pending.push(copier.send(editor.getProject, { time: Date.now(), account: null, game: null }));
      const j = performance.now() - t0;
      for (const kept of await Promise.all(pending.splice(0))) if (kept !== true) throw new Error("copy not kept");
      if (r >= 2) {
        anchor.push(a);
        journal.push(j);
      }
    }
    const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
    const ratios = journal.map((j, i) => j / anchor[i]);
    return {
      journal: median(journal),
      anchor: median(anchor),
      ratio: median(journal) / median(anchor),
      paired: median(ratios),
    };
  }, ROUNDS);
  console.log(
    `journal write at 8193 Parts: ${result.journal.toFixed(1)} ms, writeProject alone ${result.anchor.toFixed(1)} ms, ` +
      `ratio of medians ${result.ratio.toFixed(2)} (median of paired ratios ${result.paired.toFixed(2)}; goal <= 1.2)`,
  );
} finally {
  await browser.close();
  await studio.stop();
}
