// The editor core in the real page: start-up state, store, selection, history, project
// replacement, capacity, frames, sun, outlines and the drawing buffer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import {
  openEditor,
  tick,
  load,
  part,
  model,
  pose,
  screenOf,
  cameraState,
  selectedIds,
  status,
  drawAndRead,
  countPixels,
  pixel,
  until,
} from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const near = (actual, expected, epsilon = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${actual} is not ${expected}`);

test("start-up: one Baseplate, nothing selected, empty histories, start pose, scene settings", async () => {
  const state = await page.evaluate(() => {
    const e = window.__editor;
    const [record] = e.nodes.values();
    const { renderer, THREE, sun } = e;
    return {
      records: [...e.nodes.values()].map((r) => [
        r.type,
        r.name,
        r.parent,
        r.meshId,
        "block" in r,
        r.mesh === [...e.blocks][0],
      ]),
      baseplate: e.readNode(record).block,
      selected: e.selected.size,
      undo: e.undoHistory.length,
      redo: e.redoHistory.length,
      editCount: e.editCount,
      materialKeys: [...e.materials.keys()],
      renderer: [
        renderer.toneMapping === THREE.ACESFilmicToneMapping,
        renderer.toneMappingExposure,
        renderer.shadowMap.type === THREE.PCFSoftShadowMap,
        renderer.shadowMap.autoUpdate,
        renderer.getClearColor(new THREE.Color()).getHex(),
        renderer.getContext() instanceof WebGL2RenderingContext,
        renderer.getContext().getContextAttributes().alpha,
        renderer.getContext().getContextAttributes().antialias,
      ],
      camera: [e.camera.fov, e.camera.near, e.camera.far],
      sun: [
        sun.intensity,
        sun.shadow.mapSize.x,
        sun.shadow.camera.left,
        sun.shadow.camera.far,
        sun.shadow.bias,
        sun.shadow.normalBias,
        sun.target.parent === e.scene,
      ],
      hoverInScene: e.hoverOutline.parent === e.scene && !e.hoverOutline.visible,
      outlineBars: e.hoverOutline.children.length,
    };
  });
  assert.deepEqual(state.records, [["Part", "Baseplate", null, "1", false, true]]);
  assert.deepEqual(state.baseplate, [0, -0.5, 0, 64, 1, 64, 0, 0, 0, 1, 215, 229, 222, 0]);
  assert.deepEqual([state.selected, state.undo, state.redo, state.editCount], [0, 0, 0, 0]);
  assert.deepEqual(state.materialKeys, ["215,229,222,0"]);
  assert.deepEqual(
    state.renderer,
    [true, 1.12, true, false, 0xbce8ff, true, false, true],
    "an opaque, antialiased WebGL 2 buffer",
  );
  assert.deepEqual(state.camera, [52, 0.07, 170]);
  assert.deepEqual(state.sun, [2.2, 2048, -30, 105, -0.00025, 0.025, true]);
  assert.ok(state.hoverInScene);
  assert.equal(state.outlineBars, 12);

  const camera = await cameraState(page);
  assert.deepEqual([camera.x, camera.y, camera.z, camera.order], [0.3, 4.6, 8, "YXZ"]);
  near(camera.pitch, -Math.PI / 8);
  assert.deepEqual([camera.yaw, camera.roll], [0, 0]);

  // The sky shows the clear colour; the Baseplate fills the lower part of the view.
  const image = await drawAndRead(page);
  assert.deepEqual(pixel(image, 5, 5), [0xbc, 0xe8, 0xff]);
  assert.notDeepEqual(pixel(image, 100, 250), [0xbc, 0xe8, 0xff]);
  assert.equal(await status(page), "");
  assert.deepEqual(problems, { console: [], foreign: [] });
});

test("frames come on demand, one pending at most", async () => {
  await tick(page);
  const pending = await page.evaluate(() => {
    for (let i = 0; i < 5; i++) window.__editor.scheduleDraw();
    return window.__pendingFrames();
  });
  assert.equal(pending, 1);
  assert.equal(await tick(page), 1);
  assert.equal(await tick(page), 0, "a still scene asks for no further frame");
});

test("Parts share materials by appearance; a fully transparent Part stays in the scene", async () => {
  await load(page, [
    part(0, 0.5, 0, { id: "a" }),
    part(2, 0.5, 0, { id: "b" }),
    part(4, 0.5, 0, { id: "c", transparency: 1 }),
    part(6, 0.5, 0, { id: "d", color: [10, 20, 30], transparency: 0.5 }),
  ]);
  const state = await page.evaluate(() => {
    const e = window.__editor;
    const mesh = (id) => e.nodes.get(id).mesh;
    const c = mesh("c");
    const d = mesh("d");
    return {
      shared: mesh("a").material === mesh("b").material && mesh("a").geometry === e.geometry,
      keys: [...e.materials.keys()],
      c: [
        c.material.opacity,
        c.material.transparent,
        c.material.depthWrite,
        c.castShadow,
        c.receiveShadow,
        e.blocks.has(c),
      ],
      d: [
        d.material.opacity,
        d.material.transparent,
        d.material.depthWrite,
        d.castShadow,
        d.material.roughness,
        d.material.metalness,
      ],
      dColor: d.material.color.getHexString(e.THREE.SRGBColorSpace),
      records: [...e.nodes.values()].map((r) => Object.keys(r).join()),
    };
  });
  assert.ok(state.shared);
  assert.deepEqual(state.keys, ["215,229,222,0", "255,255,255,0", "255,255,255,1", "10,20,30,0.5"]);
  assert.deepEqual(state.c, [0, true, false, false, true, true]);
  assert.deepEqual(state.d, [0.5, true, false, false, 1, 0]);
  assert.equal(state.dColor, "0a141e");
  assert.deepEqual(state.records[0], "id,type,name,parent,meshId,mesh");
});

test("selection: a Model brings its active Parts, a record under a Part brings nothing", async () => {
  await load(page, [
    model("m"),
    part(0, 0.5, 0, { id: "a", parent: "m" }),
    model("inner", "m"),
    part(2, 0.5, 0, { id: "b", parent: "inner" }),
    part(4, 0.5, 0, { id: "top" }),
    part(6, 0.5, 0, { id: "under", parent: "top" }),
  ]);
  const pick = (ids) =>
    page.evaluate((list) => {
      const e = window.__editor;
      e.setSelection(list);
      return { selected: [...e.selected], meshes: [...e.selection].map((m) => m.userData.instanceId).sort() };
    }, ids);
  assert.deepEqual(await pick(["m"]), { selected: ["m"], meshes: ["a", "b"] });
  assert.deepEqual(await pick(["under", "gone"]), { selected: ["under"], meshes: [] });
  assert.deepEqual(await pick(["top", "under"]), { selected: ["top", "under"], meshes: ["top"] });
  // The live set itself is a valid collection of ids.
  const again = await page.evaluate(() => {
    const e = window.__editor;
    e.setSelection(e.selected);
    return [...e.selected];
  });
  assert.deepEqual(again, ["top", "under"]);
  const inScene = await page.evaluate(() => [...window.__editor.blocks].map((m) => m.userData.instanceId));
  assert.deepEqual(inScene.sort(), ["a", "b", "top"], "the record under a Part is not in the scene");
  // selectInstance toggles with extend and selects alone without it.
  const toggled = await page.evaluate(() => {
    const e = window.__editor;
    const out = [];
    e.selectInstance("a", false);
    out.push([...e.selected]);
    e.selectInstance("top", true);
    out.push([...e.selected]);
    e.selectInstance("a", true);
    out.push([...e.selected]);
    e.selectInstance("top", false);
    out.push([...e.selected]);
    return out;
  });
  assert.deepEqual(toggled, [["a"], ["a", "top"], ["top"], ["top"]]);
});

test("history: limit of 50, redo emptied by a new edit, undo and redo count as edits", async () => {
  await load(page, [part(0, 0.5, 0, { id: "a", name: "n0" })]);
  // One edit renames the Part to n<i>.
  const rename = (count) =>
    page.evaluate((n) => {
      const e = window.__editor;
      for (let i = 1; i <= n; i++) {
        const old = e.nodes.get("a");
        e.changeNodes([old], [{ ...old, name: `n${i}` }]);
      }
    }, count);
  const undo = () => page.keyboard.press("Control+KeyZ");
  const redo = () => page.keyboard.press("Control+KeyY");
  const name = () => page.evaluate(() => window.__editor.nodes.get("a").name);

  await rename(51);
  assert.equal(await page.evaluate(() => window.__editor.undoHistory.length), 50);
  await page.locator("#build-viewport").focus();
  for (let i = 0; i < 50; i++) await undo();
  assert.equal(await name(), "n1", "the oldest edit fell out of the history");
  assert.equal(await status(page), "Edit undone.");
  await undo();
  assert.equal(await status(page), "Nothing to undo.");
  assert.equal(await name(), "n1");

  await redo();
  assert.equal(await status(page), "Edit redone.");
  assert.equal(await name(), "n2");
  await rename(1);
  await redo();
  assert.equal(await status(page), "Nothing to redo.");

  const before = await page.evaluate(() => window.__editor.editCount);
  await undo();
  await redo();
  assert.equal(await page.evaluate(() => window.__editor.editCount), before + 2);
  assert.equal(await name(), "n1");

  // An undo of a change of records restores the selection of before.
  await page.evaluate(() => {
    const e = window.__editor;
    e.setSelection(["a"]);
    const old = e.nodes.get("a");
    e.changeNodes([old], [{ ...old, name: "x" }], []);
  });
  assert.deepEqual(await selectedIds(page), []);
  await undo();
  assert.deepEqual(await selectedIds(page), ["a"]);
});

test("replacing the project: store order, one mesh per Part, camera, histories", async () => {
  await load(page, [part(0, 0.5, 0, { id: "a" }), part(1, 0.5, 0, { id: "b" }), part(2, 0.5, 0, { id: "c" })]);
  // An edit moves a Part; loading the same ids again shows the loaded state only.
  await page.evaluate(() => {
    const e = window.__editor;
    const mesh = e.nodes.get("a").mesh;
    e.applyBlock(mesh, [9, 9, 9, 1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0]);
  });
  await load(page, [part(2, 0.5, 0, { id: "c" }), part(0, 0.5, 0, { id: "a" }), part(5, 0.5, 0, { id: "n" })], {
    privateReset: false,
  });
  const state = await page.evaluate(() => {
    const e = window.__editor;
    const partsInScene = e.scene.children
      .filter((c) => c.userData.instanceId)
      .map((c) => [c.userData.instanceId, c.position.x]);
    return {
      order: [...e.nodes.keys()],
      partsInScene,
      sameMeshes: [...e.nodes.values()].every((r) => e.blocks.has(r.mesh)),
      undo: e.undoHistory.length,
      selected: e.selected.size,
    };
  });
  assert.deepEqual(state.order, ["c", "a", "n"]);
  assert.deepEqual(state.partsInScene.sort(), [
    ["a", 0],
    ["c", 2],
    ["n", 5],
  ]);
  assert.ok(state.sameMeshes);
  assert.equal(state.undo, 1, "without privateReset the replacement is one edit");
  assert.equal(state.selected, 0);
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await page.evaluate(() => [...window.__editor.nodes.keys()]), ["a", "b", "c"]);

  const cases = [
    { name: "far single Part", data: [part(40, 0, 0)], expect: [40, 3.6, 8], target: [40, 0, 0] },
    { name: "a near Part keeps the start pose", data: [part(40, 0, 0), part(10, 0, 0)], expect: [0.3, 4.6, 8] },
    { name: "empty project", data: [], expect: [0.3, 4.6, 8] },
    // Parts under a missing parent are never active.
    {
      name: "distant Parts all inactive",
      data: [part(40, 0, 0, { parent: "missing" }), part(50, 0, 0, { parent: "missing" })],
      expect: [0.3, 4.6, 8],
    },
  ];
  for (const c of cases) {
    await pose(page, [1, 2, 3], 1, 0.3);
    await load(page, c.data);
    const camera = await cameraState(page);
    assert.deepEqual(
      [camera.x, camera.y, camera.z].map((v) => Math.round(v * 1e9) / 1e9),
      c.expect,
      c.name,
    );
    if (c.target) {
      const looks = await page.evaluate((t) => {
        const { camera, THREE } = window.__editor;
        const dir = camera.getWorldDirection(new THREE.Vector3());
        const want = new THREE.Vector3(...t).sub(camera.position).normalize();
        return [dir.distanceTo(want), camera.rotation.z];
      }, c.target);
      assert.ok(looks[0] < 1e-9 && Math.abs(looks[1]) < 1e-9, `${c.name}: looks at the Part`);
    } else {
      near(camera.pitch, -Math.PI / 8);
      assert.equal(camera.yaw, 0, c.name);
    }
    const histories = await page.evaluate(() => [
      window.__editor.undoHistory.length,
      window.__editor.redoHistory.length,
    ]);
    assert.deepEqual(histories, [0, 0], "privateReset empties both histories");
  }
});

test("a mesh change is one edit that keeps the selection; copies of the record keep the mesh id", async () => {
  await load(page, [model("m"), part(0, 0.5, 0, { id: "a", parent: "m" }), part(2, 0.5, 0, { id: "b" })]);
  await page.evaluate(() => {
    const e = window.__editor;
    window.__cone = new e.THREE.ConeGeometry(0.5, 1, 8);
    e.setSelection(["a", "b"]);
    e.changeMesh(e.nodes.get("a"), "42", window.__cone);
  });
  const state = () =>
    page.evaluate(() => {
      const e = window.__editor;
      const record = e.nodes.get("a");
      const shape = record.mesh.geometry;
      return {
        shape: shape === window.__cone ? "cone" : shape === e.geometry ? "box" : "other",
        ids: [record.meshId, record.mesh.userData.meshId, e.getProject().find((r) => r.id === "a").meshId],
        order: [...e.nodes.keys()],
        selected: [...e.selected],
        editCount: e.editCount,
      };
    });
  const changed = await state();
  assert.deepEqual(changed, {
    shape: "cone",
    ids: ["42", "42", "42"],
    order: ["m", "a", "b"],
    selected: ["a", "b"],
    editCount: changed.editCount,
  });
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await state(), { ...changed, shape: "box", ids: ["1", "1", "1"], editCount: changed.editCount + 1 });
  await page.keyboard.press("Control+KeyY");
  assert.deepEqual(await state(), { ...changed, editCount: changed.editCount + 2 });

  // Lifting the Part out of its Model (as ungrouping does) copies the record: the mesh id stays.
  const lifted = await page.evaluate(() => {
    const e = window.__editor;
    const a = e.nodes.get("a");
    e.changeNodes([e.nodes.get("m"), a], [{ ...a, parent: null }], ["a"]);
    const record = e.nodes.get("a");
    return [record.meshId, record.mesh.geometry === window.__cone, e.getProject().find((r) => r.id === "a").meshId];
  });
  assert.deepEqual(lifted, ["42", true, "42"]);
});

test("capacity: 8193 Parts refuse one more Part, a Model still fits", async () => {
  await page.evaluate(() => {
    const data = [];
    for (let i = 0; i < 8193; i++) {
      data.push({
        id: `q${i}`,
        type: "Part",
        name: "Part",
        parent: null,
        meshId: "1",
        block: [(i % 91) * 1.5, 0.5, Math.floor(i / 91) * -1.5, 1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0],
      });
    }
    window.__editor.replaceProject(data, { privateReset: true });
  });
  const answers = await page.evaluate(() => {
    const e = window.__editor;
    return [
      e.checkCapacity(0, 1),
      e.checkCapacity(0, 16386 - 8193),
      e.checkCapacity(0, 16386 - 8193 + 1),
      e.checkCapacity(1, 1),
    ];
  });
  assert.deepEqual(answers, [true, true, false, false]);
  assert.equal(await status(page), "This project has reached the instance limit.");
  await load(page, [part(0, 0.5, 0)]);
});

test("the sun follows the camera on a 6-unit grid", async () => {
  const cases = [
    [
      [0, 5, 0],
      [0, 0],
    ],
    [
      [2.99, 50, 2],
      [0, 0],
    ],
    [
      [3, 5, 0],
      [6, 0],
    ],
    [
      [-3, 5, 0],
      [0, 0],
    ],
    [
      [-3.01, 5, -9],
      [-6, -6],
    ],
    [
      [0, 5, -9.01],
      [0, -12],
    ],
  ];
  for (const [position, [gx, gz]] of cases) {
    await pose(page, position);
    const sun = await page.evaluate(() => {
      const e = window.__editor;
      return [e.lightX, e.lightZ, e.sun.target.position.toArray(), e.sun.position.toArray()];
    });
    assert.deepEqual(sun, [gx, gz, [gx, 0, gz], [gx - 17, 36, gz + 15]], `camera at ${position}`);
  }
  // Moving within a grid cell asks for no shadow redraw.
  const request = await page.evaluate(() => {
    const e = window.__editor;
    e.renderer.shadowMap.needsUpdate = false;
    e.camera.position.x = -4;
    e.scheduleDraw();
    window.__tick(0);
    const within = e.renderer.shadowMap.needsUpdate;
    e.camera.position.x = 20;
    e.scheduleDraw();
    e.renderer.shadowMap.autoUpdate = false;
    const before = e.lightX;
    window.__tick(0);
    return [within, before, e.lightX];
  });
  assert.deepEqual(request, [false, -6, 18]);
});

test("outlines: edge matrices, hover framing, selection outline capacity", async () => {
  // Edge matrices of a Part of size 2 × 3 × 4.
  const matrices = await page.evaluate(() => {
    const e = window.__editor;
    const scale = new e.THREE.Vector3(2, 3, 4);
    return e.selectedEdgeParts.children.map((bar) => {
      const m = e.edgeMatrix(bar.userData.bar, scale, new e.THREE.Matrix4());
      const p = new e.THREE.Vector3();
      const q = new e.THREE.Quaternion();
      const s = new e.THREE.Vector3();
      m.decompose(p, q, s);
      // The bar's ends in Part space: its local x from -0.5 to 0.5.
      const a = new e.THREE.Vector3(-0.5, 0, 0).applyMatrix4(m);
      const b = new e.THREE.Vector3(0.5, 0, 0).applyMatrix4(m);
      return [p.toArray(), s.x, a.toArray(), b.toArray()].flat(2).map((v) => Math.round(v * 1e6) / 1e6);
    });
  });
  assert.equal(matrices.length, 12);
  // The x bar at (0, -0.5, -0.5): 0.008 outside both faces, 2.025 long.
  assert.deepEqual(matrices[0].slice(0, 4), [0, -1.508, -2.008, 2.025]);
  assert.deepEqual(matrices[0].slice(4), [-1.0125, -1.508, -2.008, 1.0125, -1.508, -2.008]);
  // The y bar at (-0.5, 0, -0.5) spans the height, the z bar at (-0.5, -0.5, 0) the depth.
  assert.deepEqual(matrices[1].slice(4).map(Math.abs), [1.008, 1.5125, 2.008, 1.008, 1.5125, 2.008]);
  assert.deepEqual(matrices[2].slice(4).map(Math.abs), [1.008, 1.508, 2.0125, 1.008, 1.508, 2.0125]);

  await load(page, [
    model("m"),
    part(0, 1, 0, { id: "a", parent: "m", size: [2, 2, 2] }),
    part(3, 1, 0, { id: "b", size: [2, 2, 2] }),
  ]);
  await pose(page, [1.5, 1, 9]);
  const a = await screenOf(page, [0, 1, 0]);
  const b = await screenOf(page, [3, 1, 0]);
  const hovered = async (point) => {
    await page.mouse.move(point.x, point.y);
    return page.evaluate(() => {
      window.__tick(0);
      const o = window.__editor.hoverOutline;
      return o.visible ? o.position.toArray() : null;
    });
  };
  assert.deepEqual(await hovered(a), [0, 1, 0]);
  assert.deepEqual(await hovered(b), [3, 1, 0]);
  // The hover bars frame the Part in white pixels around its top edge.
  const top = await screenOf(page, [3, 2, 1]);
  let image = await drawAndRead(page);
  const box = await page.evaluate(() => {
    const c = document.getElementById("build-viewport").getBoundingClientRect();
    return { left: c.left, top: c.top };
  });
  const around = {
    left: top.x - box.left - 20,
    right: top.x - box.left + 20,
    top: top.y - box.top - 3,
    bottom: top.y - box.top + 3,
  };
  // Neither the grey Part nor the sky comes near white; antialiasing blends the thin bars.
  const white = ([r, g, b]) => Math.min(r, g, b) >= 235;
  const rose = ([r, g, b]) => r >= 225 && r - g >= 25 && r - b >= 25;
  assert.ok(countPixels(image, white, around) >= 10, "white hover bars");
  assert.equal(countPixels(image, rose, around), 0);

  // Selecting the Model hides the hover outline over its Part: a selected Part is never hover-framed.
  await page.evaluate(() => window.__editor.setSelection(["m"]));
  assert.equal(await hovered(a), null);
  await page.evaluate(() => window.__editor.setSelection(["b"]));
  assert.equal(await hovered(b), null);
  image = await drawAndRead(page);
  assert.ok(countPixels(image, rose, around) >= 10, "rose selection bars");
  assert.equal(countPixels(image, white, around), 0);
  await page.mouse.move(1, 1);

  // 100 Parts need 1200 bars; the 101st doubles the capacity; it never shrinks.
  const capacities = await page.evaluate(() => {
    const e = window.__editor;
    const data = [];
    for (let i = 0; i < 101; i++) {
      data.push({
        id: `s${i}`,
        type: "Part",
        name: "Part",
        parent: null,
        meshId: "1",
        block: [i, 0.5, -5, 1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0],
      });
    }
    e.replaceProject(data, { privateReset: true });
    const out = [];
    const select = (n) => {
      e.setSelection(data.slice(0, n).map((r) => r.id));
      window.__tick(0);
      out.push([
        e.selectedEdges?.count ?? null,
        e.selectedEdges?.instanceMatrix.count ?? null,
        e.selectedEdges?.frustumCulled,
      ]);
    };
    select(100);
    select(101);
    select(1);
    select(0);
    return out;
  });
  assert.deepEqual(capacities, [
    [1200, 1200, false],
    [1212, 2400, false],
    [12, 2400, false],
    [0, 2400, false],
  ]);
});

test("the drawing buffer: pixel ratio capped at 1.75, zero-size canvas ignored", async () => {
  const context = await browser.newContext({ viewport: { width: 640, height: 420 }, deviceScaleFactor: 3 });
  const hiDpi = await context.newPage();
  await hiDpi.goto(studio.url);
  const sizes = await hiDpi.waitForFunction(() => {
    const c = document.getElementById("build-viewport");
    return c.width !== 300 && [c.width, c.height, c.clientWidth, c.clientHeight];
  });
  const [width, height, clientWidth, clientHeight] = await sizes.jsonValue();
  assert.equal(width, Math.floor(clientWidth * 1.75));
  assert.equal(height, Math.floor(clientHeight * 1.75));
  await context.close();

  const unchanged = await page.evaluate(() => {
    const c = document.getElementById("build-viewport");
    const before = [c.width, c.height, window.__editor.camera.aspect];
    c.style.width = "0px";
    window.__editor.fitViewport();
    const after = [c.width, c.height, window.__editor.camera.aspect];
    c.style.width = "";
    return [before, after];
  });
  assert.deepEqual(unchanged[1], unchanged[0]);
});

test("without WebGL 2 the page stays as served with the message", async () => {
  const {
    page: bare,
    context,
    problems: bareProblems,
  } = await openEditor(browser, studio.url, {
    hook: false,
    init: () => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === "webgl2" ? null : original.call(this, kind, ...rest);
      };
    },
  });
  await until(bare, () => document.getElementById("build-status").textContent !== "");
  assert.equal(
    await status(bare),
    "Quarro Studio needs WebGL 2. Check your graphics driver and hardware acceleration.",
  );
  const shell = await bare.evaluate(() => ({
    fullscreen: document.getElementById("build-fullscreen").hidden,
    settingsRows: document.querySelectorAll("#camera-settings input").length,
  }));
  assert.deepEqual(shell, { fullscreen: true, settingsRows: 0 });
  assert.deepEqual(bareProblems, { console: [], foreign: [] }, "the missing context is no console error");
  await context.close();
});
