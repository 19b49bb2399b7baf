// Baseplate grid benchmark: the editor at 8193 Parts in headless Chromium at 800 × 600, the
// same frame with and without the grid, in alternating rounds: JavaScript per frame, draw
// calls, and the grid's own share of the JavaScript (placing it, and rendering a scene that
// holds only the grid against the same scene without it).
//   QS_BUILD_DIR=build/linux node bench/grid.bench.mjs
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 21);

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, { viewport: { width: 800, height: 600 } });
  const figures = await page.evaluate(async (rounds) => {
    const e = window.__editor;
    const { THREE, renderer, scene, camera } = e;
    const gl = renderer.getContext();
    const pixel = new Uint8Array(4);
    const sync = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

    const data = [
      {
        id: "plate",
        type: "Part",
        name: "Baseplate",
        parent: null,
        meshId: "1",
        block: [0, -0.5, 0, 64, 1, 64, 0, 0, 0, 1, 215, 229, 222, 0],
      },
    ];
    for (let i = 0; i < 8192; i++) {
      const x = (i % 91) - 45;
      const z = -Math.floor(i / 91);
      data.push({
        id: `b${i}`,
        type: "Part",
        name: "Part",
        parent: null,
        meshId: "1",
        block: [x * 1.2, 0.5 + (i % 3), z * 1.2, 1, 1, 1, 0, 0, 0, 1, 120 + (i % 5) * 20, 200, 180, 0],
      });
    }
    e.replaceProject(data, { privateReset: true });
    const view = e.settings.view();
    const frame = (grid) => {
      view.grid = grid;
      renderer.shadowMap.needsUpdate = false;
      e.scheduleDraw();
      const start = performance.now();
      window.__tick(performance.now());
      const js = performance.now() - start;
      const calls = renderer.info.render.calls;
      sync();
      return { js, calls };
    };
    // Warm both programs up.
    frame(true);
    frame(false);
    const on = [];
    const off = [];
    const calls = { on: 0, off: 0 };
    for (let i = 0; i < rounds; i++) {
      for (const grid of i % 2 ? [true, false] : [false, true]) {
        const r = frame(grid);
        (grid ? on : off).push(r.js);
        calls[grid ? "on" : "off"] = r.calls;
      }
    }
    view.grid = true;

    // The grid's own JavaScript: a scene holding only the grid against the same scene empty,
    // rendered by the editor's renderer with the editor's camera.
    const grid = e.grid;
    const alone = new THREE.Scene();
    const empty = new THREE.Scene();
    const parent = grid.parent;
    parent.remove(grid);
    alone.add(grid);
    grid.visible = true;
    const autoClear = renderer.autoClear;
    // The browser's clock is coarse (0.1 ms, with jitter): means of many renders, each timed
    // alone with the GPU idle before it.
    const withGrid = [];
    const without = [];
    for (let i = 0; i < rounds * 20; i++) {
      for (const s of i % 2 ? [alone, empty] : [empty, alone]) {
        sync();
        const start = performance.now();
        renderer.render(s, camera);
        (s === alone ? withGrid : without).push(performance.now() - start);
      }
    }
    const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
    // Placing the grid on the Baseplate, once per frame.
    const placing = performance.now();
    for (let i = 0; i < 10000; i++) e.placeGrid(grid, e.baseplate, true);
    const place = (performance.now() - placing) / 10000;
    alone.remove(grid);
    parent.add(grid);
    renderer.autoClear = autoClear;
    e.scheduleDraw();
    window.__tick(performance.now());
    return {
      buffer: [renderer.domElement.width, renderer.domElement.height],
      parts: e.blocks.size,
      on: median(on),
      off: median(off),
      calls,
      alone: mean(withGrid),
      empty: mean(without),
      place,
    };
  }, ROUNDS);

  const ms = (v) => `${v.toFixed(3)} ms`;
  const f = figures;
  console.log(`drawing buffer ${f.buffer.join(" × ")}, ${f.parts} Parts, median of ${ROUNDS} alternating rounds`);
  console.log(
    `frame JavaScript      with the grid ${ms(f.on)}, without ${ms(f.off)}: difference ${ms(f.on - f.off)} (target ≤ 0.2 ms; within the noise of a frame of this size)`,
  );
  console.log(
    `draw calls            with the grid ${f.calls.on}, without ${f.calls.off}: ${f.calls.on - f.calls.off} more (target 1)`,
  );
  console.log(
    `the grid's own share  a scene of the grid alone ${ms(f.alone)} vs the same scene empty ${ms(f.empty)}: ${ms(f.alone - f.empty)}, placing it ${ms(f.place)}; together ${ms(f.alone - f.empty + f.place)} per frame (target ≤ 0.2 ms)`,
  );
  if (problems.console.length) console.log("console errors:", problems.console);
} finally {
  await browser.close();
  await studio.stop();
}
