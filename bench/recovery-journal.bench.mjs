// Main-thread time of one journal write at 8193 Parts in headless Chromium through the real
// host, against its anchor measured in the same page and rounds: writeProject of the same
// project alone. A journal write is what the recovery module does on its task: read the
// project and hand its records to the copier worker, which writes the project, makes the
// copy's text, checks its size and sends the PUT off the main thread; every round checks
// that the host kept the copy. Goal ≤ 1.2 × the anchor.
// Then a real mouse drag of the same 8193 Parts in a page whose journal is live, with unsaved
// edits and the journal's delay running out half-way through the drag: the journal's hand-overs
// to its worker (and any copy it sends itself) are counted inside the drag's pointer events
// (goal 0), during the drag (one: the project as the press found it) and after it (the
// drag's end), with the pointer events' own times.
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

  const drag = await dragWithJournal(browser, studio.url);
  console.log(
    `move drag of 8193 Parts with the journal due: ${drag.events} pointer moves (median ${drag.eventMs.toFixed(1)} ms), ` +
      `journal hand-overs inside them ${drag.inside} (goal 0), during the drag ${drag.during}, ` +
      `after it ${drag.after} (first ${drag.afterMs.toFixed(0)} ms after the release)`,
  );
} finally {
  await browser.close();
  await studio.stop();
}

async function dragWithJournal(browser, url) {
  const { page } = await openEditor(browser, url, {
    viewport: { width: 800, height: 600 },
    recovery: true,
    snap: false,
  });
  const grip = await page.evaluate(() => {
    const e = window.__editor;
    const list = [];
    for (let i = 0; i < 8193; i++) {
      list.push({
        id: `d${i}`,
        type: "Part",
        name: "Part",
        parent: null,
        meshId: "1",
        block: [(i % 91) * 1.2 - 54, 0.5 + (i % 3), -Math.floor(i / 91) * 1.2, 1, 1, 1, 0, 0, 0, 1, 120, 200, 180, 0],
      });
    }
    e.replaceProject(list, { privateReset: true });
    e.setSelection(list.map((record) => record.id));
    e.tools.setMode("move");
    e.camera.position.set(0, 120, -20);
    e.camera.rotation.set(-Math.PI / 2 + 0.05, 0, 0);
    e.camera.updateMatrixWorld();
    e.scheduleDraw();
    window.__tick(0);
    // Where the journal's work lands: inside a pointer event (between the window's first
    // listener and its last one), during the drag, or after its release.
    const log = (window.__journalLog = { inEvent: false, moves: [], posts: [], released: null });
    addEventListener(
      "pointermove",
      () => {
        log.inEvent = true;
        log.start = performance.now();
      },
      true,
    );
    addEventListener("pointermove", () => {
      log.inEvent = false;
      log.moves.push(performance.now() - log.start);
    });
    addEventListener("pointerdown", () => (log.pressed = performance.now()), true);
    addEventListener("pointerup", () => (log.released = performance.now()), true);
    const note = () => log.posts.push({ at: performance.now(), inside: log.inEvent });
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (...args) {
      note();
      return post.apply(this, args);
    };
    const fetched = window.fetch;
    window.fetch = function (resource, init) {
      if (String(resource).includes("/service/recovery") && init?.method === "PUT") note();
      return fetched.call(this, resource, init);
    };
    const gizmo = e.scene.getObjectByName("Build transform handles");
    const canvas = document.getElementById("build-viewport");
    const v = new e.THREE.Vector3(1.07, 0, 0).applyMatrix4(gizmo.matrixWorld).project(e.camera);
    const box = canvas.getBoundingClientRect();
    return {
      x: box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth,
      y: box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight,
    };
  });
  // An unsaved edit just before the press: the journal's delay runs out while the drag lasts.
  await page.evaluate(() =>
    window.__editor.recordEdit(
      () => {},
      () => {},
    ),
  );
  const edited = Date.now();
  await page.mouse.move(grip.x, grip.y);
  await page.mouse.down();
  if (!(await page.evaluate(() => window.__editor.tools.active()))) throw new Error("no move handle under the pointer");
  for (let i = 1; i <= 3 || Date.now() - edited < 2500; i++) {
    await page.mouse.move(grip.x + i * 2, grip.y - i);
    await page.evaluate(() => window.__tick(performance.now()));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.mouse.up();
  await page.evaluate(() => window.__tick(performance.now()));
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const log = await page.evaluate(() => window.__journalLog);
  await page.context().close();
  const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
  const after = log.posts.filter((p) => p.at >= log.released);
  return {
    events: log.moves.length,
    eventMs: median(log.moves),
    inside: log.posts.filter((p) => p.inside).length,
    during: log.posts.filter((p) => p.at >= log.pressed && p.at < log.released).length,
    after: after.length,
    afterMs: after.length ? after[0].at - log.released : NaN,
  };
}
