// Mesh library benchmark: the site's 101,000-triangle mesh ("Tangle", id 4000) put on one
// Part and on 1000 Parts that share it, through the real host and the reference site, in
// headless Chromium. Each round also measures, side by side, the anchor: one get call of
// that mesh plus building its geometry, the least that showing it at all can cost.
//   QS_BUILD_DIR=build/linux node bench/mesh-apply.bench.mjs [--rounds N]
import { launchBrowser } from "../tests/e2e/harness.mjs";
import { startStudioWithSite } from "../tests/e2e/site-support.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const MESH = "4000";
const roundsArg = process.argv.indexOf("--rounds");
const ROUNDS = roundsArg > 0 ? Number(process.argv[roundsArg + 1]) : 5;

const env = await startStudioWithSite();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, env.url, { viewport: { width: 480, height: 360 } });
  const calls = () => env.events.filter((e) => e.event === "request" && e.url === `/api/meshes/${MESH}`).length;
  const rounds = [];
  // Round 0 warms the page up (module import, compilation, connections) and is not counted.
  for (let round = 0; round <= ROUNDS; round++) {
    const before = calls();
    const figures = await page.evaluate(async (meshId) => {
      const e = window.__editor;
      const { meshGeometry } = await import("./studio-meshes.js");
      // Yields to every pending task (network answers included) without timer clamping.
      const channel = new MessageChannel();
      const turn = () =>
        new Promise((resolve) => {
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        });
      const parts = (count, mesh) =>
        Array.from({ length: count }, (_, i) => ({
          id: `m${i}`,
          type: "Part",
          name: "Part",
          parent: null,
          meshId: mesh,
          block: [(i % 40) * 1.5 - 30, 1, -Math.floor(i / 40) * 1.5, 1, 1, 1, 0, 0, 0, 1, 200, 180, 160, 0],
        }));
      const shown = () => {
        for (const mesh of e.blocks) if (mesh.geometry === e.geometry && mesh.userData.meshId === meshId) return false;
        return true;
      };
      async function timeApply(count) {
        const start = performance.now();
        e.replaceProject(parts(count, meshId), { privateReset: true });
        while (!shown()) await turn();
        return performance.now() - start;
      }
      const memory = () => {
        const shapes = new Set();
        for (const mesh of e.blocks) if (mesh.userData.meshId === meshId) shapes.add(mesh.geometry);
        let bytes = 0;
        for (const shape of shapes)
          for (const attribute of Object.values(shape.attributes)) bytes += attribute.array.byteLength;
        return { geometries: shapes.size, bytes };
      };

      // Anchor: one get call and the geometry built from it.
      let start = performance.now();
      const response = await fetch(`./service/meshes/${meshId}`, {
        headers: { "X-Quarro-Studio": "1" },
        cache: "no-store",
      });
      const built = meshGeometry(meshId, JSON.parse(await response.text()));
      const anchor = performance.now() - start;
      const triangles = built.attributes.position.count / 3;
      built.dispose();

      // The project of 1000 cube Parts alone: what the editor spends without any mesh.
      start = performance.now();
      e.replaceProject(parts(1000, "1"), { privateReset: true });
      const cubes = performance.now() - start;

      const one = await timeApply(1);
      const oneMemory = memory();
      const thousand = await timeApply(1000);
      const thousandMemory = memory();
      // No frame of the 1000 Parts is drawn: SwiftShader needs minutes for 101 million
      // triangles. The renderer uploads per geometry object, so one object is one upload.
      e.replaceProject([], { privateReset: true });
      return { anchor, cubes, one, thousand, triangles, oneMemory, thousandMemory };
    }, MESH);
    figures.calls = calls() - before;
    if (round > 0) rounds.push(figures);
    console.log(
      `round ${round + 1}: anchor ${figures.anchor.toFixed(0)} ms, 1 Part ${figures.one.toFixed(0)} ms, ` +
        `1000 Parts ${figures.thousand.toFixed(0)} ms (1000 cubes alone ${figures.cubes.toFixed(0)} ms), ` +
        `get calls ${figures.calls} (anchor included)`,
    );
  }
  const median = (key) => {
    const list = rounds.map((r) => r[key]).sort((a, b) => a - b);
    return list[Math.floor(list.length / 2)];
  };
  const ratios = (key) => rounds.map((r) => r[key] / r.anchor).sort((a, b) => a - b);
  const last = rounds[rounds.length - 1];
  const report = {
    mesh: { id: MESH, triangles: last.triangles },
    medianMs: {
      anchor: median("anchor"),
      onePart: median("one"),
      thousandParts: median("thousand"),
      thousandCubes: median("cubes"),
    },
    ratioToAnchor: { onePart: ratios("one"), thousandParts: ratios("thousand") },
    getCallsPerRound: rounds.map((r) => r.calls),
    geometry: {
      onePart: last.oneMemory,
      thousandParts: last.thousandMemory,
    },
    pageProblems: problems,
  };
  console.log(JSON.stringify(report, null, 2));
} finally {
  await browser.close();
  await env.stop();
}
