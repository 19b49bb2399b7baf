// Opening and saving Games through the real host and the reference site, in headless
// Chromium, against the project reader and writer measured in the same page and run:
//   open: from the Game's answer text having arrived to the editor holding the project
//         (parse, read, replace), then the first frame; anchor readProject on the same value;
//         each open replaces another Game of as many Parts
//   save: from the command to the request leaving the page; anchor writeProject
//   one frame: a frame of the opened Game once everything is uploaded, drawing its shadow
//         map as a Game's first frame does (render and finish)
// Two Games: 8193 Parts with a save body of exactly 1800000 bytes (the upload limit), and
// 8193 Parts with short names. Goal: open (to the first frame) and save ≤ 1.5 × the anchor
// plus one frame; the report divides each by that budget.
//   QS_BUILD_DIR=build/linux node bench/game-open-save.bench.mjs [--rounds N]
import { launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor, until } from "../tests/e2e/editor-support.mjs";
import { startStudioWithSite, ACCOUNTS } from "../tests/e2e/site-support.mjs";
import { writeProject } from "../app/studio-project.js";
import { saveBody, GAME_UPLOAD_LIMIT } from "../app/studio-persistence.js";

const at = process.argv.indexOf("--rounds");
const ROUNDS = at > 0 ? Number(process.argv[at + 1]) : 5;

function parts(nameLength, idLength) {
  const list = [];
  for (let i = 0; i < 8193; i++) {
    list.push({
      id: `p${i}`.padEnd(idLength, "x"),
      type: "Part",
      name: "n".repeat(nameLength),
      parent: null,
      meshId: "1",
      block: [
        (i % 91) * 1.2 - 54,
        0.5 + (i % 3),
        -Math.floor(i / 91) * 1.2,
        1,
        1,
        1,
        0,
        0,
        0,
        1,
        120 + (i % 5) * 20,
        200,
        180,
        0,
      ],
    });
  }
  return list;
}

// 8193 Parts whose save body under `name` has exactly `target` bytes.
function atLimit(name, target) {
  const list = parts(80, 64);
  const bytes = () => saveBody(0, name, writeProject(list)).bytes;
  let excess = bytes() - target;
  if (excess < 0) throw new Error("the Parts alone stay below the limit");
  for (let i = list.length - 1; excess > 0; i--) {
    const cut = Math.min(79, excess);
    list[i].name = "n".repeat(80 - cut);
    excess -= cut;
  }
  if (bytes() !== target) throw new Error("could not reach the limit exactly");
  return list;
}

// Marks the page's timing points: a Game answer's text arriving, a save request leaving.
function marks() {
  // The Game each open replaces was never saved; the question whether to drop it is
  // answered at once, so that no dialog stands in the timing.
  window.confirm = () => true;
  const send = window.fetch;
  window.__marks = {};
  window.fetch = async (input, init = {}) => {
    const method = init.method || "GET";
    if (method === "PUT") window.__marks.sent = performance.now();
    const response = await send(input, init);
    if (method === "GET" && /service\/games\/[0-9a-f]{32}$/.test(String(input))) {
      const text = response.text.bind(response);
      response.text = async () => {
        const body = await text();
        window.__marks.arrived = performance.now();
        return body;
      };
    }
    return response;
  };
}

const GAMES = [
  {
    label: "upload limit (1800000-byte body)",
    name: "Limit",
    id: "a".repeat(32),
    list: atLimit("Limit", GAME_UPLOAD_LIMIT),
  },
  { label: "8193 Parts, short names", name: "Parts", id: "b".repeat(32), list: parts(4, 6) },
];

const env = await startStudioWithSite();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, env.url, { viewport: { width: 800, height: 600 }, init: marks });
  await page.click("#studio-login");
  await page.keyboard.type(ACCOUNTS.ada.username);
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type(ACCOUNTS.ada.password);
  await page.keyboard.press("Enter");
  await until(page, () => document.getElementById("build-save-status").textContent === "Signed in as ada.");
  for (const game of GAMES) {
    env.site.storeGame(game.id, { owner: "ada", name: game.name, revision: 1, game: writeProject(game.list) });
  }

  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  for (const game of GAMES) {
    const open = [];
    const frame = [];
    const read = [];
    const replace = [];
    const save = [];
    const write = [];
    const get = [];
    const steady = [];
    const reused = [];
    // Another Game of as many Parts, with other ids: each open replaces it, so that every
    // Part and Explorer row is made afresh, as when one large Game follows another.
    const other = game.list.map((record) => ({ ...record, id: `o${record.id}` }));
    for (let round = 0; round < ROUNDS; round++) {
      // Open through the picker; the first frame is drawn as soon as the Game is in.
      await page.evaluate((list) => {
        const e = window.__editor;
        e.replaceProject(list, { privateReset: true });
        const gl = e.renderer.getContext();
        const pixel = new Uint8Array(4);
        const status = document.getElementById("build-save-status");
        status.textContent = "";
        for (const key of ["arrived", "opened", "drawn"]) delete window.__marks[key];
        const watch = new MutationObserver(() => {
          if (!status.textContent.startsWith("Opened")) return;
          watch.disconnect();
          window.__marks.opened = performance.now();
          window.__tick(performance.now());
          gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
          window.__marks.drawn = performance.now();
        });
        watch.observe(status, { childList: true, characterData: true, subtree: true });
      }, other);
      if (!(await page.evaluate(() => document.getElementById("build-file-menu").open)))
        await page.click("#build-file-menu > summary");
      await page.click("#build-open");
      await until(
        page,
        (name) => [...document.querySelectorAll("#studio-games button")].some((b) => b.textContent === name),
        game.name,
      );
      await page.locator("#studio-games button", { hasText: game.name }).click();
      await until(
        page,
        () => window.__marks.drawn > window.__marks.opened && window.__marks.opened > window.__marks.arrived,
      );
      const m = await page.evaluate(() => window.__marks);
      open.push(m.opened - m.arrived);
      frame.push(m.drawn - m.opened);

      // Anchors: readProject on the same document, and the editor's own replaceProject of
      // its result (scene meshes, Explorer rows) in place of the other Game, in the same page.
      const anchor = await page.evaluate(
        async ([id, previous]) => {
          const { readProject } = await import(new URL("studio-project.js", location.href).href);
          window.__editor.replaceProject(previous, { privateReset: true });
          const answer = await (
            await fetch(`./service/games/${id}`, { headers: { "X-Quarro-Studio": "1" }, cache: "no-store" })
          ).json();
          let start = performance.now();
          const list = readProject(answer.game);
          const readTime = performance.now() - start;
          start = performance.now();
          window.__editor.replaceProject(list, { privateReset: true });
          return [readTime, performance.now() - start];
        },
        [game.id, other],
      );
      read.push(anchor[0]);
      replace.push(anchor[1]);
      // One frame of the same scene, its uploads done: the median of three after a first.
      // A Game that has just come in draws its shadows as well, so "one frame" is a frame
      // that draws the shadow map afresh; a frame that reuses it is shown beside.
      const frames = await page.evaluate(() => {
        const gl = window.__editor.renderer.getContext();
        const pixel = new Uint8Array(4);
        const measure = (shadows) => {
          const times = [];
          for (let i = 0; i < 4; i++) {
            window.__editor.scheduleDraw();
            if (shadows) window.__editor.renderer.shadowMap.needsUpdate = true;
            const start = performance.now();
            window.__tick(start);
            gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
            times.push(performance.now() - start);
          }
          return times.slice(1).sort((a, b) => a - b)[1];
        };
        return [measure(true), measure(false)];
      });
      steady.push(frames[0]);
      reused.push(frames[1]);

      // Save the opened Game, then the anchor: writeProject of the same instances.
      const saved = await page.evaluate(async () => {
        window.__marks.sent = 0;
        document.getElementById("build-save-status").textContent = "";
        const start = performance.now();
        window.__editor.persistence.commands.save();
        return { start, sent: window.__marks.sent };
      });
      await until(page, () => /^Saved /.test(document.getElementById("build-save-status").textContent));
      save.push((saved.sent || (await page.evaluate(() => window.__marks.sent))) - saved.start);
      const anchors = await page.evaluate(async () => {
        const { writeProject: writer } = await import(new URL("studio-project.js", location.href).href);
        let start = performance.now();
        const list = window.__editor.getProject();
        const getTime = performance.now() - start;
        start = performance.now();
        writer(list);
        return [performance.now() - start, getTime];
      });
      write.push(anchors[0]);
      get.push(anchors[1]);
    }
    const ms = (v) => `${v.toFixed(1)} ms`;
    console.log(`${game.label}, median of ${ROUNDS}`);
    const total = open.map((v, i) => v + frame[i]);
    const [o, r, p, f, sv, w, g, fr, t, ru] = [open, read, replace, frame, save, write, get, steady, total, reused].map(
      median,
    );
    console.log(`  one frame of the opened Game ${ms(fr)} (with its shadow map; reusing it ${ms(ru)})`);
    console.log(
      `  open to first frame ${ms(t)}  budget 1.5 × readProject + one frame ${ms(1.5 * r + fr)}  ratio ${(t / (1.5 * r + fr)).toFixed(2)} (target ≤ 1)`,
    );
    console.log(
      `        to the project in the editor ${ms(o)}, ${(o / r).toFixed(2)} × readProject ${ms(r)}; then first frame ${ms(f)}`,
    );
    console.log(
      `        the editor's replaceProject alone ${ms(p)}; open vs readProject + replaceProject ${(o / (r + p)).toFixed(2)}`,
    );
    console.log(
      `  save  ${ms(sv)}  budget 1.5 × writeProject + one frame ${ms(1.5 * w + fr)}  ratio ${(sv / (1.5 * w + fr)).toFixed(2)} (target ≤ 1); ${(sv / w).toFixed(2)} × writeProject ${ms(w)}`,
    );
    console.log(
      `        the editor's getProject alone ${ms(g)}; save vs getProject + writeProject ${(sv / (g + w)).toFixed(2)}`,
    );
    console.log(
      `  rounds: open ${open.map((v) => v.toFixed(0)).join(" ")}; read ${read.map((v) => v.toFixed(0)).join(" ")}; save ${save.map((v) => v.toFixed(0)).join(" ")}; write ${write.map((v) => v.toFixed(0)).join(" ")}`,
    );
  }
  if (problems.console.length) console.log(`console errors: ${problems.console.length}, first: ${problems.console[0]}`);
} finally {
  await browser.close();
  await env.stop();
}
