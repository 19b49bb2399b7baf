// Copy and paste of 4096 Parts through the system clipboard in headless Chromium at
// 800 × 600, run through the key handler (Ctrl+C, Ctrl+V, Ctrl+Z). Each is reported as a
// ratio to one bare three.js frame of the same scene at 800 × 600, drawn in the same run
// between the rounds. Copy and paste are timed from the key press to their status message
// (the clipboard answers asynchronously); the undo is its synchronous run. Targets: copy
// and paste ≤ 2 frames each, the paste's undo ≤ 1 frame.
//   QS_BUILD_DIR=build/linux node bench/clipboard.bench.mjs
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const PARTS = 4096;

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, {
    viewport: { width: 800, height: 600 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const figures = await page.evaluate(
    async ([rounds, count]) => {
      const e = window.__editor;
      const { THREE, renderer } = e;
      const canvas = document.getElementById("build-viewport");
      const statusLine = document.getElementById("build-status");
      const pixel = new Uint8Array(4);
      const sync = (context) => context.readPixels(0, 0, 1, 1, context.RGBA, context.UNSIGNED_BYTE, pixel);
      const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
      const key = (code, ctrlKey = false) =>
        canvas.dispatchEvent(
          new KeyboardEvent("keydown", { code, key: code, ctrlKey, bubbles: true, cancelable: true }),
        );
      // Resolves once the status line says something (every clipboard command does).
      const said = () =>
        new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            if (statusLine.textContent === "") return;
            observer.disconnect();
            resolve(statusLine.textContent);
          });
          observer.observe(statusLine, { childList: true, characterData: true, subtree: true });
        });

      const data = [];
      for (let i = 0; i < count; i++) {
        const x = (i % 64) - 32;
        const z = -Math.floor(i / 64);
        data.push({
          id: `b${i}`,
          type: "Part",
          name: "Part",
          parent: null,
          meshId: "1",
          block: [x + 0.5, 0.5 + (i % 3), z - 0.5, 1, 1, 1, 0, 0, 0, 1, 120 + (i % 5) * 20, 200, 180, 0],
        });
      }
      const ids = data.map((r) => r.id);
      const drawFrame = () => {
        e.scheduleDraw();
        window.__tick(performance.now());
        sync(renderer.getContext());
      };

      // Bare three.js: the same meshes, lights and camera on a canvas of the same size.
      const bareCanvas = document.createElement("canvas");
      bareCanvas.width = 800;
      bareCanvas.height = 600;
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
      const bareGl = bare.getContext();
      const bareFrames = [];
      const bareFrame = () => {
        const start = performance.now();
        bare.render(scene, e.camera);
        sync(bareGl);
        bareFrames.push(performance.now() - start);
      };

      const times = { copy: [], paste: [], "paste undo": [] };
      const answers = new Set();
      const timedAsync = async (name, code) => {
        statusLine.textContent = "";
        const answer = said();
        const start = performance.now();
        key(code, true);
        answers.add(await answer);
        times[name].push(performance.now() - start);
        drawFrame();
      };

      for (let round = 0; round < rounds; round++) {
        e.replaceProject(data, { privateReset: true });
        drawFrame();
        if (round === 0) {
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
          bare.shadowMap.needsUpdate = true;
          bare.render(scene, e.camera);
          sync(bareGl);
        }
        bareFrame();

        e.setSelection(ids);
        drawFrame();
        await timedAsync("copy", "KeyC");
        bareFrame();
        e.setSelection([]);
        drawFrame();
        await timedAsync("paste", "KeyV");
        const start = performance.now();
        key("KeyZ", true);
        times["paste undo"].push(performance.now() - start);
        drawFrame();
        bareFrame();
      }
      bare.dispose();
      const result = { buffer: [canvas.width, canvas.height], bare: median(bareFrames), commands: {} };
      for (const [name, list] of Object.entries(times)) result.commands[name] = median(list);
      result.check = [e.nodes.size, [...answers], statusLine.textContent];
      return result;
    },
    [ROUNDS, PARTS],
  );

  const ms = (v) => `${v.toFixed(1)} ms`;
  const targets = { copy: 2, paste: 2, "paste undo": 1 };
  console.log(
    `editor drawing buffer ${figures.buffer.join(" × ")}, bare frame 800 × 600, ${PARTS} Parts, median of ${ROUNDS}`,
  );
  console.log(`bare three.js frame   ${ms(figures.bare)}`);
  for (const [name, time] of Object.entries(figures.commands)) {
    const ratio = time / figures.bare;
    console.log(
      `${name.padEnd(20)}  ${ms(time).padStart(10)}   ${ratio.toFixed(2)} frames (target ≤ ${targets[name]})`,
    );
  }
  console.log(
    `final store ${figures.check[0]} records; messages ${JSON.stringify(figures.check[1])}, last "${figures.check[2]}"`,
  );
  if (problems.console.length) console.log("console errors:", problems.console);
} finally {
  await browser.close();
  await studio.stop();
}
