// Properties panel benchmark: update() with all 8193 Parts selected while a drag moves them,
// against an anchor measured in the same rounds: a plain loop that reads the same 8193 blocks.
//   QS_BUILD_DIR=build/linux node bench/properties.bench.mjs
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 41);

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, { viewport: { width: 800, height: 600 } });
  const figures = await page.evaluate((rounds) => {
    const e = window.__editor;
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

    // grid: a move drag of Parts that differ in position and colour and share size, rotation
    // and transparency. turned: every Part turned about y by its own angle, so every frame
    // takes each Part's quaternion apart.
    const scenarios = {
      grid: (i) => [
        ((i % 91) - 45) * 1.2,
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
      turned: (i) => {
        const half = (i * 0.01) / 2;
        return [
          ((i % 91) - 45) * 1.2,
          0.5,
          -Math.floor(i / 91) * 1.2,
          1,
          1,
          1,
          0,
          Math.sin(half),
          0,
          Math.cos(half),
          200,
          200,
          180,
          0,
        ];
      },
    };
    const out = {};
    for (const [name, blockOf] of Object.entries(scenarios)) {
      const data = [];
      for (let i = 0; i < 8193; i++)
        data.push({ id: `b${i}`, type: "Part", name: "Part", parent: null, meshId: "1", block: blockOf(i) });
      e.replaceProject(data, { privateReset: true });
      e.setSelection(data.map((r) => r.id));
      const meshes = [...e.nodes.values()].map((r) => r.mesh);
      const { update } = e.properties;
      update();

      let sink = 0;
      const anchor = [];
      const panel = [];
      for (let round = 0; round < rounds; round++) {
        // One drag step: every Part moves along x, as a move handle does between frames.
        for (const mesh of meshes) {
          mesh.position.x += 0.01;
          mesh.updateMatrixWorld();
        }
        let start = performance.now();
        for (const mesh of meshes) {
          const block = e.readBlock(mesh);
          for (let k = 0; k < 14; k++) sink += block[k];
        }
        anchor.push(performance.now() - start);
        start = performance.now();
        update();
        panel.push(performance.now() - start);
      }
      const mixed = [...document.querySelectorAll('.properties-fields input[placeholder="Mixed"]')].map(
        (input) => input.id,
      );
      out[name] = { update: median(panel), anchor: median(anchor), worst: Math.max(...panel), mixed, sink };
    }
    return out;
  }, ROUNDS);

  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(`Properties update() with 8193 selected Parts during a move drag, median of ${ROUNDS} frames`);
  for (const [name, f] of Object.entries(figures)) {
    console.log(
      `${name.padEnd(7)} update ${ms(f.update)} (target ≤ 4 ms; slowest ${ms(f.worst)})   anchor (read 8193 blocks) ${ms(f.anchor)}   ratio ${(f.update / f.anchor).toFixed(2)}   Mixed: ${f.mixed.join(" ") || "none"}`,
    );
  }
  if (problems.console.length) console.log("console errors:", problems.console);
} finally {
  await browser.close();
  await studio.stop();
}
