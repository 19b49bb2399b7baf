// Opening a Game of 8193 Parts in the studio, from its answer's text having arrived to the
// first frame, against an anchor page served by the same host that fetches the same Game
// through the same route, parses the same document, builds the same 8193 meshes (one per
// Part, three.js, the studio's renderer settings) and a plain list of 8193 rows, and draws
// one frame. Headless Chromium at 800 × 600, through the real host and the reference site;
// the studio's and the anchor's rounds alternate, each in a page of its own. Two cases: the
// Game replaces the default project, and it replaces another Game of as many Parts (whose
// meshes and rows must leave too; the anchor drops its old meshes in one step).
//
// "First frame" in both: the task that handles the answer runs to its end, then one frame
// runs (the pending animation frame, its drawing finished by a one-pixel read) and the
// page's style and layout are brought up to date, as the browser does before it paints.
//   total   answer text → that frame's layout done
//   JS      open + render: the page's own work, without the browser's between them and
//           without the wait for the rasteriser
//   open    answer text → the task's own work done (the status says the Game is open)
//   gap     → the frame's start: the rest of the task, then what the browser does before
//           the next task (its own style, layout and paint of the page, collection)
//   render  the frame's JavaScript (renderer.render and the editor's frame work)
//   raster  the wait for the rasteriser (the pixel read)
//   layout  style and layout forced after the frame (what the gap left to do)
// Style and layout forced inside the open (a dialog closing, a focus) count in "open" and
// so in JS; done by the browser between tasks they count in "gap".
// Goal: total ≤ 1.0 × the anchor, and no layout of the Explorer's rows beyond the anchor's.
//   QS_BUILD_DIR=build/linux node bench/game-open.bench.mjs [--rounds N]
import { loadavg } from "node:os";
import { launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor, until } from "../tests/e2e/editor-support.mjs";
import { startStudioWithSite, ACCOUNTS } from "../tests/e2e/site-support.mjs";
import { writeProject } from "../app/studio-project.js";

const at = process.argv.indexOf("--rounds");
const ROUNDS = at > 0 ? Number(process.argv[at + 1]) : 7;
const PARTS = 8193;
const GAME_ID = "c".repeat(32);
const GAME_NAME = "Large";

function parts(prefix) {
  const list = [];
  for (let i = 0; i < PARTS; i++) {
    list.push({
      id: `${prefix}${i}`,
      type: "Part",
      name: i === 0 ? "Baseplate" : `Part ${i}`,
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

// The anchor: the same three.js, lights, shadows and tone mapping as the studio's scene,
// a canvas of the studio's viewport size beside a scrolled list of the studio's Explorer size.
const ANCHOR_HTML = `<!doctype html><meta charset="utf-8"><title>anchor</title>
<style>body{margin:0;display:flex;height:100vh;font:13px sans-serif}
canvas{display:block}ul{margin:0;padding:0;list-style:none;overflow:auto}li{padding:2px 6px;white-space:nowrap}</style>
<canvas id="view"></canvas><ul id="rows"></ul>
<script type="module">
import * as THREE from "./vendor/three.module.min.js";
const canvas = document.getElementById("view");
const rows = document.getElementById("rows");
window.__anchor = { THREE, ready: false };
window.__anchorSetUp = (width, height, listWidth, listHeight) => {
  canvas.style.width = width + "px";
  canvas.style.height = height + "px";
  rows.style.width = listWidth + "px";
  rows.style.height = listHeight + "px";
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: false });
  renderer.setPixelRatio(devicePixelRatio);
  renderer.setSize(width, height, false);
  renderer.setClearColor(0xbce8ff, 1);
  renderer.shadowMap.enabled = true;
  renderer.shadowMap.type = THREE.PCFSoftShadowMap;
  renderer.shadowMap.autoUpdate = false;
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.12;
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(52, width / height, 0.07, 170);
  camera.position.set(0, 30, 30);
  camera.lookAt(0, 0, -30);
  scene.add(new THREE.HemisphereLight(0xf2faff, 0xa7aba2, 1.15));
  const sun = new THREE.DirectionalLight(0xfff4e2, 2.2);
  sun.castShadow = true;
  sun.shadow.mapSize.set(2048, 2048);
  Object.assign(sun.shadow.camera, { left: -30, right: 30, bottom: -30, top: 30, near: 0.5, far: 105 });
  sun.shadow.camera.updateProjectionMatrix();
  scene.add(sun, sun.target);
  const geometry = new THREE.BoxGeometry(1, 1, 1);
  const materials = new Map();
  // The Parts in a group of their own, so that the previous Game leaves in one step.
  let parts = new THREE.Group();
  const show = (instances) => {
    scene.remove(parts);
    parts = new THREE.Group();
    scene.add(parts);
    const list = document.createDocumentFragment();
    for (const record of instances) {
      const row = document.createElement("li");
      row.textContent = record.name;
      list.append(row);
      if (record.type !== "Part") continue;
      const b = record.block;
      const key = b.slice(10, 14).join(",");
      let material = materials.get(key);
      if (!material) {
        material = new THREE.MeshStandardMaterial({
          color: new THREE.Color().setRGB(b[10] / 255, b[11] / 255, b[12] / 255, THREE.SRGBColorSpace),
          roughness: 1, opacity: 1 - b[13], transparent: b[13] > 0, depthWrite: b[13] === 0,
        });
        materials.set(key, material);
      }
      const mesh = new THREE.Mesh(geometry, material);
      mesh.position.set(b[0], b[1], b[2]);
      mesh.scale.set(b[3], b[4], b[5]);
      mesh.quaternion.set(b[6], b[7], b[8], b[9]);
      mesh.castShadow = b[13] === 0;
      mesh.receiveShadow = true;
      parts.add(mesh);
    }
    rows.replaceChildren(list);
    renderer.shadowMap.needsUpdate = true;
  };
  const draw = () => renderer.render(scene, camera);
  // The studio's camera pose, so that both rasterise the same view.
  window.__anchorPose = (position, quaternion) => {
    camera.position.fromArray(position);
    camera.quaternion.fromArray(quaternion);
    camera.updateMatrixWorld();
  };
  window.__anchor = { ...window.__anchor, renderer, show, draw, ready: true };
};
</script>`;

// The studio's timing points: the Game answer's text arriving, the status saying the Game is
// open; then one frame after the task, as in the anchor.
function studioMarks() {
  window.confirm = () => true;
  const send = window.fetch;
  window.__marks = {};
  window.fetch = async (input, init = {}) => {
    const response = await send(input, init);
    if ((init.method || "GET") === "GET" && /service\/games\/[0-9a-f]{32}$/.test(String(input))) {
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

const env = await startStudioWithSite();
const browser = await launchBrowser();
try {
  const viewport = { width: 800, height: 600 };
  const { page, problems } = await openEditor(browser, env.url, { viewport, init: studioMarks, recovery: true });
  await page.click("#studio-login");
  await page.keyboard.type(ACCOUNTS.ada.username);
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type(ACCOUNTS.ada.password);
  await page.keyboard.press("Enter");
  await until(page, () => document.getElementById("build-save-status").textContent === "Signed in as ada.");
  const game = parts("p");
  env.site.storeGame(GAME_ID, { owner: "ada", name: GAME_NAME, revision: 1, game: writeProject(game) });
  // What the Game replaces: the default project (one Part), or another Game of as many
  // Parts with other ids, so that every Part and Explorer row is made afresh and the old
  // ones leave.
  const SCENES = [
    { label: "from the default project", previous: parts("o").slice(0, 1) },
    { label: `replacing another Game of ${PARTS} Parts`, previous: parts("o") },
  ];
  const sizes = await page.evaluate(() => {
    const canvas = document.getElementById("build-viewport");
    const tree = document.getElementById("explorer-tree");
    const box = (e) => e.getBoundingClientRect();
    return [box(canvas).width, box(canvas).height, box(tree).width, box(tree).height];
  });

  const anchorContext = await browser.newContext({ viewport });
  const anchorUrl = new URL("game-open-anchor.html", env.url).href;
  await anchorContext.route(anchorUrl, (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: ANCHOR_HTML }),
  );
  const anchor = await anchorContext.newPage();
  await anchor.goto(anchorUrl);
  await until(anchor, () => window.__anchor?.THREE);
  await anchor.evaluate((s) => window.__anchorSetUp(...s), sizes);

  async function studioRound(previous) {
    await page.evaluate((list) => {
      window.__editor.replaceProject(list, { privateReset: true });
      window.__tick(performance.now());
      const gl = window.__editor.renderer.getContext();
      const pixel = new Uint8Array(4);
      const status = document.getElementById("build-save-status");
      status.textContent = "";
      window.__marks = {};
      const watch = new MutationObserver(() => {
        if (!status.textContent.startsWith("Opened")) return;
        watch.disconnect();
        window.__marks.opened = performance.now();
        // The rest of the task that opened the Game runs first.
        setTimeout(() => {
          const m = window.__marks;
          m.frame = performance.now();
          window.__tick(m.frame);
          m.rendered = performance.now();
          gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
          m.read = performance.now();
          void document.body.offsetHeight;
          m.drawn = performance.now();
        }, 0);
      });
      watch.observe(status, { childList: true, characterData: true, subtree: true });
    }, previous);
    if (!(await page.evaluate(() => document.getElementById("build-file-menu").open)))
      await page.click("#build-file-menu > summary");
    await page.click("#build-open");
    await until(
      page,
      (name) => [...document.querySelectorAll("#studio-games button")].some((b) => b.textContent === name),
      GAME_NAME,
    );
    await page.locator("#studio-games button", { hasText: GAME_NAME }).click();
    await until(page, () => window.__marks.drawn > 0);
    return page.evaluate(() => window.__marks);
  }

  async function anchorRound(previous) {
    await anchor.evaluate((list) => {
      window.__anchor.show(list);
      window.__anchor.draw();
    }, previous);
    return anchor.evaluate(async (id) => {
      const { renderer, show, draw } = window.__anchor;
      const gl = renderer.getContext();
      const pixel = new Uint8Array(4);
      const response = await fetch(`./service/games/${id}`, {
        headers: { "X-Quarro-Studio": "1", "X-Quarro-Account": "ada" },
        cache: "no-store",
      });
      const text = await response.text();
      const m = { arrived: performance.now() };
      show(JSON.parse(text).game.instances);
      m.opened = performance.now();
      await new Promise((resolve) => setTimeout(resolve, 0));
      m.frame = performance.now();
      draw();
      m.rendered = performance.now();
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
      m.read = performance.now();
      void document.body.offsetHeight;
      m.drawn = performance.now();
      return m;
    }, GAME_ID);
  }

  const figures = (m) => ({
    total: m.drawn - m.arrived,
    js: m.opened - m.arrived + (m.rendered - m.frame),
    open: m.opened - m.arrived,
    gap: m.frame - m.opened,
    render: m.rendered - m.frame,
    raster: m.read - m.rendered,
    layout: m.drawn - m.read,
  });
  const loads = [loadavg()[0]];
  // One round each first: programs compiled, caches warm.
  await studioRound(SCENES[0].previous);
  const pose = await page.evaluate(() => [
    window.__editor.camera.position.toArray(),
    window.__editor.camera.quaternion.toArray(),
  ]);
  await anchor.evaluate((p) => window.__anchorPose(...p), pose);
  await anchorRound(SCENES[0].previous);
  for (const scene of SCENES) {
    scene.results = { studio: [], anchor: [] };
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 ? ["anchor", "studio"] : ["studio", "anchor"];
      for (const name of order) {
        const m = await (name === "studio" ? studioRound(scene.previous) : anchorRound(scene.previous));
        scene.results[name].push(figures(m));
      }
      loads.push(loadavg()[0]);
    }
  }

  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const ms = (v) => `${v.toFixed(1)} ms`.padStart(10);
  console.log(`open a Game of ${PARTS} Parts, answer to first frame, medians of ${ROUNDS} alternating rounds`);
  for (const { label, results } of SCENES) {
    const of = (name, key) => median(results[name].map((r) => r[key]));
    console.log(label);
    console.log(
      `${"".padEnd(8)}${["total", "JS", "open", "gap", "render", "raster", "layout"].map((k) => k.padStart(10)).join("")}`,
    );
    for (const name of ["studio", "anchor"]) {
      console.log(
        `${name.padEnd(8)}${["total", "js", "open", "gap", "render", "raster", "layout"].map((k) => ms(of(name, k))).join("")}`,
      );
    }
    const paired = results.studio.map((r, i) => r.total / results.anchor[i].total);
    console.log(
      `ratio ${(of("studio", "total") / of("anchor", "total")).toFixed(2)} (paired ${Math.min(...paired).toFixed(2)}–${Math.max(...paired).toFixed(2)}), ` +
        `JS part ${(of("studio", "js") / of("anchor", "js")).toFixed(2)}, browser's work between the tasks (gap) ${(of("studio", "gap") / of("anchor", "gap")).toFixed(2)} (goal ≤ 1.0)`,
    );
    console.log(
      `rounds (studio/anchor total): ${results.studio.map((r, i) => `${r.total.toFixed(0)}/${results.anchor[i].total.toFixed(0)}`).join(" ")}`,
    );
  }
  console.log(`load average (1 min): ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`);
  if (problems.console.length) console.log(`console errors: ${problems.console.length}, first: ${problems.console[0]}`);
  await anchorContext.close();
} finally {
  await browser.close();
  await env.stop();
}
