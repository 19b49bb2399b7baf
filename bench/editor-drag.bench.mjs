// Transform drag benchmark: 8193 selected Parts in headless Chromium at 800 × 600. Measures
// the JavaScript of one pointer event of a move, scale and rotate drag (reset from the
// snapshots, apply, clamp, world matrices) and of the next frame's gizmo update, against the
// editor's own renderer.render call for that frame with every Part drawn as its own mesh (the
// drawing the ≤ 25 % share was set against; the batched render, now a few milliseconds, is
// printed beside it), timed side by side in the same run; and
// a snapped drag event against an unsnapped one (the Ignore snapping modifier held), the two
// alternating in the same drag.
//   QS_BUILD_DIR=build/linux node bench/editor-drag.bench.mjs
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 15);

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, {
    viewport: { width: 800, height: 600 },
    snap: true,
  });
  const figures = await page.evaluate(async (rounds) => {
    const e = window.__editor;
    const { THREE, renderer, scene } = e;
    const gl = renderer.getContext();
    const pixel = new Uint8Array(4);
    const sync = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

    const data = [];
    for (let i = 0; i < 8193; i++) {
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
    e.setSelection(data.map((record) => record.id));
    // Above the middle of the field, looking down at it: every handle is on screen.
    const camera = e.camera;
    camera.position.set(0, 120, -20);
    camera.rotation.set(-Math.PI / 2 + 0.05, 0, 0);
    camera.updateMatrixWorld();
    e.scheduleDraw();
    window.__tick(performance.now());
    sync();

    const canvas = document.getElementById("build-viewport");
    const gizmo = scene.getObjectByName("Build transform handles");
    const screen = (local) => {
      const v = new THREE.Vector3(...local).applyMatrix4(gizmo.matrixWorld).project(camera);
      const box = canvas.getBoundingClientRect();
      return {
        x: box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth,
        y: box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight,
      };
    };
    const grips = {
      move: [1.07, 0, 0],
      scale: null,
      rotate: [1.12 * Math.SQRT1_2, 0, 1.12 * Math.SQRT1_2],
    };
    const results = {};
    for (const mode of ["move", "scale", "rotate"]) {
      e.tools.setMode(mode);
      e.scheduleDraw();
      window.__tick(performance.now());
      sync();
      const bounds = new THREE.Box3();
      for (const mesh of e.selection) bounds.expandByObject(mesh);
      const local = grips[mode] ?? [(bounds.max.x - gizmo.position.x) / gizmo.scale.x + 0.17, 0, 0];
      const from = screen(local);
      if (!e.tools.begin({ pointerId: 1, button: 0, clientX: from.x, clientY: from.y })) {
        throw new Error(`no ${mode} handle under the pointer`);
      }
      const events = [];
      const updates = [];
      const renders = [];
      const batchedRenders = [];
      for (let i = 0; i < rounds; i++) {
        const offset = 5 + (i % 7) * 3;
        let start = performance.now();
        e.tools.move({ pointerId: 1, clientX: from.x + offset, clientY: from.y - offset / 2, altKey: true });
        events.push(performance.now() - start);
        start = performance.now();
        e.tools.update();
        updates.push(performance.now() - start);
        // The same frame's render, without the shadow pass and with the GPU idle before it:
        // unbatched (the anchor), then batched as the editor draws it.
        for (const batched of [false, true]) {
          e.core.view.batched = batched;
          e.core.view.batches.sync(e.blocks, batched);
          renderer.shadowMap.needsUpdate = false;
          sync();
          start = performance.now();
          renderer.render(scene, camera);
          (batched ? batchedRenders : renders).push(performance.now() - start);
          sync();
        }
      }
      // Snapped and unsnapped events of the same drag, in alternating order.
      const snapped = [];
      const free = [];
      for (let i = 0; i < 4 * rounds; i++) {
        const offset = 5 + (i % 7) * 3;
        for (const alt of i % 2 ? [false, true] : [true, false]) {
          const start = performance.now();
          e.tools.move({ pointerId: 1, clientX: from.x + offset, clientY: from.y - offset / 2, altKey: alt });
          (alt ? free : snapped).push(performance.now() - start);
        }
      }
      e.tools.finish(false);
      const event = median(events);
      const update = median(updates);
      const render = median(renders);
      results[mode] = {
        event,
        update,
        render,
        batchedRender: median(batchedRenders),
        ratio: event / render,
        withUpdate: (event + update) / render,
        snapped: median(snapped),
        free: median(free),
      };
    }
    return { buffer: [canvas.width, canvas.height], selected: e.selection.size, results };
  }, ROUNDS);

  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(`drawing buffer ${figures.buffer.join(" × ")}, ${figures.selected} Parts selected, median of ${ROUNDS}`);
  for (const [mode, r] of Object.entries(figures.results)) {
    console.log(
      `${mode.padEnd(7)} event ${ms(r.event)}, gizmo update ${ms(r.update)}, renderer.render unbatched ${ms(r.render)} ` +
        `(batched ${ms(r.batchedRender)}): event ${(100 * r.ratio).toFixed(1)} % of the unbatched render (target ≤ 25 %), ` +
        `with the update ${(100 * r.withUpdate).toFixed(1)} %`,
    );
    console.log(
      `${"".padEnd(7)} snapped event ${ms(r.snapped)} vs unsnapped ${ms(r.free)}: ratio ${(r.snapped / r.free).toFixed(3)} (target ≤ 1.05)`,
    );
  }
  if (problems.console.length) console.log("console errors:", problems.console);
} finally {
  await browser.close();
  await studio.stop();
}
