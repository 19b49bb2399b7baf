// Editor core benchmark: 8193 Parts in headless Chromium at 800 × 600, against bare three.js
// drawing the same meshes in the same browser run.
//   QS_BUILD_DIR=build/linux node bench/editor-bench.mjs
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 7);

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, { viewport: { width: 800, height: 600 } });
  const figures = await page.evaluate(async (rounds) => {
    const e = window.__editor;
    const { THREE, renderer } = e;
    const gl = renderer.getContext();
    const pixel = new Uint8Array(4);
    // readPixels waits until the GPU process has drawn everything issued so far.
    const sync = (context) => context.readPixels(0, 0, 1, 1, context.RGBA, context.UNSIGNED_BYTE, pixel);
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

    let start = performance.now();
    e.replaceProject(data, { privateReset: true });
    const loadReplace = performance.now() - start;
    window.__tick(performance.now());
    const loadFrameJs = performance.now() - start - loadReplace;
    sync(gl);
    const load = performance.now() - start;

    const js = [];
    const whole = [];
    for (let i = 0; i < rounds; i++) {
      renderer.shadowMap.needsUpdate = false;
      e.scheduleDraw();
      start = performance.now();
      window.__tick(performance.now());
      js.push(performance.now() - start);
      sync(gl);
      whole.push(performance.now() - start);
    }

    const canvas = document.getElementById("build-viewport");
    const center = (() => {
      const box = canvas.getBoundingClientRect();
      return {
        x: box.left + canvas.clientLeft + canvas.clientWidth / 2,
        y: box.top + canvas.clientTop + canvas.clientHeight / 2,
      };
    })();
    const picks = [];
    for (let i = 0; i < rounds * 3; i++) {
      start = performance.now();
      e.hitAt(center);
      picks.push(performance.now() - start);
    }
    const marquees = [];
    let found = 0;
    for (let i = 0; i < rounds; i++) {
      start = performance.now();
      found = e.visibleBlocks({ left: 0, top: 0, right: canvas.clientWidth, bottom: canvas.clientHeight }).size;
      marquees.push(performance.now() - start);
    }

    // Bare three.js: the same meshes, lights and camera on a canvas of the same size.
    const bareCanvas = document.createElement("canvas");
    bareCanvas.width = canvas.width;
    bareCanvas.height = canvas.height;
    const bare = new THREE.WebGLRenderer({ canvas: bareCanvas, antialias: true, alpha: false });
    bare.shadowMap.enabled = true;
    bare.shadowMap.type = THREE.PCFSoftShadowMap;
    bare.shadowMap.autoUpdate = false;
    bare.toneMapping = THREE.ACESFilmicToneMapping;
    const scene = new THREE.Scene();
    scene.add(new THREE.HemisphereLight(0xf2faff, 0xa7aba2, 1.15));
    const sun = e.sun.clone();
    scene.add(sun, sun.target);
    const box = new THREE.BoxGeometry(1, 1, 1);
    const bareMaterials = new Map();
    for (const record of e.nodes.values()) {
      const source = record.mesh;
      let material = bareMaterials.get(source.material);
      if (!material) bareMaterials.set(source.material, (material = source.material.clone()));
      const mesh = new THREE.Mesh(box, material);
      mesh.position.copy(source.position);
      mesh.scale.copy(source.scale);
      mesh.quaternion.copy(source.quaternion);
      mesh.castShadow = true;
      mesh.receiveShadow = true;
      scene.add(mesh);
    }
    const bareGl = bare.getContext();
    bare.shadowMap.needsUpdate = true;
    bare.render(scene, e.camera);
    sync(bareGl);
    const bareJs = [];
    const bareWhole = [];
    for (let i = 0; i < rounds; i++) {
      start = performance.now();
      bare.render(scene, e.camera);
      bareJs.push(performance.now() - start);
      sync(bareGl);
      bareWhole.push(performance.now() - start);
    }
    bare.dispose();

    return {
      buffer: [canvas.width, canvas.height],
      loadToFirstFrame: load,
      loadReplace,
      loadFrameJs,
      frameJs: median(js),
      frameWhole: median(whole),
      bareFrameJs: median(bareJs),
      bareFrameWhole: median(bareWhole),
      hoverPick: median(picks),
      marquee: median(marquees),
      marqueeFound: found,
    };
  }, ROUNDS);

  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`drawing buffer ${figures.buffer.join(" × ")}, 8193 Parts, median of ${ROUNDS}`);
  console.log(
    `load to first frame   ${ms(figures.loadToFirstFrame)}   (target < 2000 ms): replaceProject ${ms(figures.loadReplace)}, frame JavaScript ${ms(figures.loadFrameJs)}, the rest drawing (shadow map and view)`,
  );
  console.log(`frame, JavaScript     ${ms(figures.frameJs)}   bare three.js ${ms(figures.bareFrameJs)}`);
  console.log(
    `frame, whole          ${ms(figures.frameWhole)}   bare three.js ${ms(figures.bareFrameWhole)}   ratio ${(figures.frameWhole / figures.bareFrameWhole).toFixed(2)} (target ≤ 1.1)`,
  );
  console.log(`hover pick            ${ms(figures.hoverPick)}   (target < 5 ms)`);
  console.log(
    `full-view marquee     ${ms(figures.marquee)}   ${(figures.marquee / figures.frameWhole).toFixed(2)} frames (target < 2), ${figures.marqueeFound} Parts found`,
  );
  if (problems.console.length) console.log("console errors:", problems.console);
} finally {
  await browser.close();
  await studio.stop();
}
