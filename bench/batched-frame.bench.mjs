// Frame benchmark of the batched Part drawing: the editor at 8193 Parts in headless
// Chromium at 800 × 600, JavaScript per frame with the batches and with every Part mesh
// drawn by itself (the drawing before batching), in alternating rounds, against the
// anchor: bare three.js drawing the same boxes as one InstancedMesh per material, with
// the same lights, shadows and camera, in the same run.
//   QS_BUILD_DIR=build/linux node bench/batched-frame.bench.mjs
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 21);

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, { viewport: { width: 800, height: 600 } });
  const figures = await page.evaluate(async (rounds) => {
    const e = window.__editor;
    const { THREE, renderer, core } = e;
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
    e.replaceProject(data, { privateReset: true });
    const gl = renderer.getContext();
    const frame = (batched) => {
      core.view.batched = batched;
      renderer.shadowMap.needsUpdate = true;
      e.scheduleDraw();
      window.__tick(performance.now());
      sync(gl);
      renderer.shadowMap.needsUpdate = false;
      e.scheduleDraw();
      const start = performance.now();
      window.__tick(performance.now());
      const js = performance.now() - start;
      sync(gl);
      return { js, calls: renderer.info.render.calls };
    };
    // Warms both ways up.
    frame(true);
    frame(false);
    const editor = { on: [], off: [], calls: {} };
    for (let i = 0; i < rounds; i++) {
      for (const batched of i % 2 ? [false, true] : [true, false]) {
        const { js, calls } = frame(batched);
        editor[batched ? "on" : "off"].push(js);
        editor.calls[batched ? "on" : "off"] = calls;
      }
    }
    core.view.batched = true;

    // A frame after every Part moved, as in a move drag of all of them: the batches copy
    // 8193 matrices (the moving itself is the tools' work and not timed).
    const meshes = [...e.blocks];
    const moved = [];
    for (let i = -1; i < rounds; i++) {
      for (const mesh of meshes) {
        mesh.position.x += i % 2 ? 0.25 : -0.25;
        mesh.updateMatrixWorld();
      }
      renderer.shadowMap.needsUpdate = false;
      e.scheduleDraw();
      const start = performance.now();
      window.__tick(performance.now());
      if (i >= 0) moved.push(performance.now() - start);
      sync(gl);
    }

    // The anchor: the same boxes as one InstancedMesh per material, lights and camera of
    // the editor, on a canvas of the same size.
    const canvas = document.getElementById("build-viewport");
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
    const byMaterial = new Map();
    for (const record of e.nodes.values()) {
      const list = byMaterial.get(record.mesh.material) ?? [];
      list.push(record.mesh);
      byMaterial.set(record.mesh.material, list);
    }
    for (const [material, meshes] of byMaterial) {
      const instanced = new THREE.InstancedMesh(box, material.clone(), meshes.length);
      meshes.forEach((mesh, i) => instanced.setMatrixAt(i, mesh.matrixWorld));
      instanced.castShadow = true;
      instanced.receiveShadow = true;
      scene.add(instanced);
    }
    const bareGl = bare.getContext();
    const anchor = [];
    const anchorMoved = [];
    const instancedMeshes = scene.children.filter((child) => child.isInstancedMesh);
    const matrix = new THREE.Matrix4();
    for (let i = -1; i < rounds; i++) {
      bare.shadowMap.needsUpdate = true;
      bare.render(scene, e.camera);
      sync(bareGl);
      let start = performance.now();
      bare.render(scene, e.camera);
      if (i >= 0) anchor.push(performance.now() - start);
      sync(bareGl);
      // Its moved frame: every instance matrix written again, then drawn.
      start = performance.now();
      for (const instanced of instancedMeshes) {
        for (let k = 0; k < instanced.count; k++) {
          instanced.getMatrixAt(k, matrix);
          matrix.elements[12] += i % 2 ? 0.25 : -0.25;
          instanced.setMatrixAt(k, matrix);
        }
        instanced.instanceMatrix.needsUpdate = true;
      }
      bare.render(scene, e.camera);
      if (i >= 0) anchorMoved.push(performance.now() - start);
      sync(bareGl);
    }
    const anchorCalls = bare.info.render.calls;
    bare.dispose();
    return {
      buffer: [canvas.width, canvas.height],
      on: median(editor.on),
      off: median(editor.off),
      onRange: [Math.min(...editor.on), Math.max(...editor.on)],
      calls: editor.calls,
      moved: median(moved),
      anchor: median(anchor),
      anchorMoved: median(anchorMoved),
      anchorCalls,
    };
  }, ROUNDS);

  const ms = (v) => `${v.toFixed(2)} ms`;
  const fps = (v) => `${Math.round(1000 / v)} frames/s`;
  const f = figures;
  console.log(`drawing buffer ${f.buffer.join(" × ")}, 8193 opaque Parts, median of ${ROUNDS} alternating rounds`);
  console.log(
    `frame JavaScript, batched      ${ms(f.on)} (${ms(f.onRange[0])}–${ms(f.onRange[1])}), ${f.calls.on} draw calls; alone it allows ${fps(f.on)} (target ≤ 2 ms)`,
  );
  console.log(`frame JavaScript, one per Part ${ms(f.off)}, ${f.calls.off} draw calls; alone it allows ${fps(f.off)}`);
  console.log(
    `anchor, InstancedMesh          ${ms(f.anchor)}, ${f.anchorCalls} draw calls; alone it allows ${fps(f.anchor)}`,
  );
  console.log(
    `ratio batched / anchor ${(f.on / f.anchor).toFixed(2)}, one per Part / anchor ${(f.off / f.anchor).toFixed(2)}`,
  );
  console.log(
    `after all 8193 Parts moved: batched ${ms(f.moved)}, anchor writing its instance matrices ${ms(f.anchorMoved)}, ratio ${(f.moved / f.anchorMoved).toFixed(2)}`,
  );
  if (problems.console.length) console.log("console errors:", problems.console);
} finally {
  await browser.close();
  await studio.stop();
}
