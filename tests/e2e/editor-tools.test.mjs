// The transform tools in the real page: modes, the gizmo, move, scale and rotate drags with
// the real mouse, cancelling, the quarter turn, and events in unusual orders.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import {
  openEditor,
  tick,
  load,
  part,
  pose,
  status,
  selectedIds,
  until,
  drawAndRead,
  pixel,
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

const near = (actual, expected, epsilon = 1e-9, what = "") =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${what} ${actual} is not ${expected} (±${epsilon})`);
const nearList = (actual, expected, epsilon = 1e-9, what = "") => {
  assert.equal(actual.length, expected.length, what);
  actual.forEach((value, i) => near(value, expected[i], epsilon, `${what}[${i}]`));
};

// Loads `instances`, selects `ids`, puts the camera, switches the mode by its shortcut.
async function setUp(instances, ids, mode, camera = [[0, 1, 10], 0, 0]) {
  await page.mouse.up({ button: "left" });
  await page.mouse.up({ button: "right" });
  await page.keyboard.up("Control");
  await page.evaluate(() => window.__editor.resetInput());
  await load(page, instances);
  await pose(page, ...camera);
  await page.evaluate((list) => window.__editor.setSelection(list), ids);
  await page.locator("#build-viewport").focus();
  await page.keyboard.press({ select: "Digit1", move: "Digit2", scale: "Digit3", rotate: "Digit4" }[mode]);
  await page.mouse.move(1, 1);
  await tick(page);
}

// Blocks (position, size, rotation) of the given ids, straight from the meshes.
function blocks(ids) {
  return page.evaluate(
    (list) => list.map((id) => window.__editor.readBlock(window.__editor.nodes.get(id).mesh).slice(0, 10)),
    ids,
  );
}

// Screen facts of the gizmo, after drawing a frame: its pivot and scale, and the client
// position of a point given in gizmo units along one axis (gizmoPoint) or anywhere (gizmoLocal).
function gizmoPoint(axis, sign, units) {
  return gizmoLocal([0, 0, 0].map((_, i) => (i === axis ? sign * units : 0)));
}

function gizmoLocal(point) {
  return page.evaluate((p) => {
    const { scene, camera, THREE } = window.__editor;
    window.__editor.scheduleDraw();
    window.__tick(0);
    const gizmo = scene.getObjectByName("Build transform handles");
    const canvas = document.getElementById("build-viewport");
    const box = canvas.getBoundingClientRect();
    const world = new THREE.Vector3(...p).applyMatrix4(gizmo.matrixWorld);
    const v = world.clone().project(camera);
    return {
      x: box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth,
      y: box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight,
      scale: gizmo.scale.x,
      pivot: gizmo.position.toArray(),
      visible: gizmo.visible,
    };
  }, point);
}

async function drag(from, path, { before: pre, after: post } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  if (pre) await pre();
  for (const point of path) await page.mouse.move(point.x, point.y);
  if (post) await post();
  await page.mouse.up();
  await tick(page);
}

const history = () => page.evaluate(() => [window.__editor.undoHistory.length, window.__editor.editCount]);
const dragging = () => page.evaluate(() => window.__editor.tools.active());

test("modes: buttons, pressed state, label, shortcuts; handles only with a selection outside select mode", async () => {
  await setUp([part(0, 1, 0, { id: "a" })], [], "select");
  const state = () =>
    page.evaluate(() => {
      const { scene } = window.__editor;
      window.__editor.scheduleDraw();
      window.__tick(0);
      const gizmo = scene.getObjectByName("Build transform handles");
      return {
        pressed: [...document.querySelectorAll("[data-build-mode]")].map((b) => b.getAttribute("aria-pressed")),
        label: document.getElementById("build-active-mode").textContent,
        gizmo: gizmo.visible,
        groups: gizmo.visible ? gizmo.children.filter((g) => g.visible).map((g) => g.name) : [],
        focus: document.activeElement?.id,
      };
    });
  assert.deepEqual(await state(), {
    pressed: ["true", "false", "false", "false"],
    label: "Select",
    gizmo: false,
    groups: [],
    focus: "build-viewport",
  });

  const steps = [
    ["button", "rotate", ["false", "false", "false", "true"], "Rotate"],
    ["key", "Digit2", ["false", "true", "false", "false"], "Move"],
    ["button", "scale", ["false", "false", "true", "false"], "Scale"],
    ["key", "Digit4", ["false", "false", "false", "true"], "Rotate"],
    ["key", "Digit1", ["true", "false", "false", "false"], "Select"],
    ["button", "move", ["false", "true", "false", "false"], "Move"],
  ];
  for (const [how, what, pressed, label] of steps) {
    if (how === "button") await page.locator(`[data-build-mode="${what}"]`).click();
    else await page.keyboard.press(what);
    const now = await state();
    assert.deepEqual([now.pressed, now.label, now.focus], [pressed, label, "build-viewport"], `${how} ${what}`);
    assert.equal(now.gizmo, false, "nothing selected: no handles");
  }
  await page.evaluate(() => window.__editor.setSelection(["a"]));
  for (const [key, groups] of [
    ["Digit2", ["move"]],
    ["Digit3", ["scale"]],
    ["Digit4", ["rotate"]],
  ]) {
    await page.keyboard.press(key);
    const now = await state();
    assert.deepEqual([now.gizmo, now.groups], [true, groups], key);
  }
  // Where the X arrow stood, a press in select mode starts a marquee.
  await page.keyboard.press("Digit2");
  const tip = rounded(await gizmoPoint(0, 1, 1.07));
  await page.keyboard.press("Digit1");
  assert.equal((await state()).gizmo, false, "select mode: no handles");
  await page.mouse.move(tip.x, tip.y);
  await page.mouse.down();
  assert.deepEqual(await page.evaluate(() => [window.__editor.tools.active(), Boolean(window.__editor.marquee)]), [
    false,
    true,
  ]);
  await page.mouse.up();
});

test("gizmo: shapes, colours, drawn over Parts, screen-size rule, hidden at and behind the near plane", async () => {
  await setUp([part(0, 1, 0, { id: "a" }), part(0, 1, 3, { id: "front", size: [4, 4, 0.2] })], ["a"], "move");
  const shape = await page.evaluate(() => {
    const { scene, THREE } = window.__editor;
    const gizmo = scene.getObjectByName("Build transform handles");
    const group = (name) => gizmo.getObjectByName(name);
    const handles = (name) => group(name).children.map((h) => [h.userData.axis, h.userData.sign]);
    const meshes = [];
    gizmo.traverse((o) => {
      if (o.isMesh) meshes.push(o);
    });
    const colours = (name) => group(name).children.map((h) => h.children[0].material.color.getHex());
    const kinds = (name) =>
      group(name).children[0].children.map((m) => [m.geometry.type, m.geometry.parameters, m.position.toArray()]);
    const arrow = group("move").children.find((h) => h.userData.axis === 2 && h.userData.sign === -1);
    return {
      parent: gizmo.parent === scene,
      groups: gizmo.children.map((g) => g.name),
      handles: ["move", "scale", "rotate"].map(handles),
      colours: ["move", "scale", "rotate"].map(colours),
      kinds: ["move", "scale", "rotate"].map(kinds),
      flags: [
        ...new Set(
          meshes.map((m) =>
            [m.renderOrder, m.material.depthTest, m.material.depthWrite, m.material.toneMapped, m.material.type].join(),
          ),
        ),
      ],
      materials: new Set(meshes.map((m) => m.material)).size,
      arrowTip: new THREE.Vector3(0, 1.07, 0)
        .applyQuaternion(arrow.quaternion)
        .toArray()
        .map((c) => Math.round(c * 1e9) / 1e9 + 0),
    };
  });
  assert.ok(shape.parent);
  assert.deepEqual(shape.groups, ["move", "scale", "rotate"]);
  const six = [
    [0, -1],
    [0, 1],
    [1, -1],
    [1, 1],
    [2, -1],
    [2, 1],
  ];
  assert.deepEqual(shape.handles, [
    six,
    six,
    [
      [0, 1],
      [1, 1],
      [2, 1],
    ],
  ]);
  const [red, green, blue] = [0xe8454e, 0x248746, 0x2d63ee];
  assert.deepEqual(shape.colours, [
    [red, red, green, green, blue, blue],
    [red, red, green, green, blue, blue],
    [red, green, blue],
  ]);
  assert.deepEqual(shape.kinds, [
    [
      [
        "CylinderGeometry",
        {
          radiusTop: 0.034,
          radiusBottom: 0.034,
          height: 0.37,
          radialSegments: 10,
          heightSegments: 1,
          openEnded: false,
          thetaStart: 0,
          thetaLength: 2 * Math.PI,
        },
        [0, 0.78, 0],
      ],
      [
        "ConeGeometry",
        {
          radius: 0.105,
          height: 0.25,
          radialSegments: 16,
          heightSegments: 1,
          openEnded: false,
          thetaStart: 0,
          thetaLength: 2 * Math.PI,
        },
        [0, 1.07, 0],
      ],
    ],
    [
      [
        "SphereGeometry",
        {
          radius: 0.111,
          widthSegments: 16,
          heightSegments: 12,
          phiStart: 0,
          phiLength: 2 * Math.PI,
          thetaStart: 0,
          thetaLength: Math.PI,
        },
        [0, 0, 0],
      ],
    ],
    [
      [
        "TorusGeometry",
        { radius: 1.12, tube: 0.037, radialSegments: 10, tubularSegments: 72, arc: 2 * Math.PI },
        [0, 0, 0],
      ],
    ],
  ]);
  assert.deepEqual(shape.flags, ["30,false,false,false,MeshBasicMaterial"]);
  assert.equal(shape.materials, 9, "one material per axis and mode group");
  assert.deepEqual(shape.arrowTip, [0, 0, -1.07]);

  // Size: .18 per unit of depth, within .18 … 24; the pivot is the Part's centre.
  for (const [z, scale] of [
    [10, 1.8],
    [0.5, 0.18],
    [40, 7.2],
    [160, 24],
  ]) {
    await pose(page, [0, 1, z]);
    const g = await gizmoPoint(0, 1, 1);
    assert.equal(g.visible, true, `camera at z ${z}`);
    near(g.scale, scale, 1e-9, `scale at z ${z}`);
    assert.deepEqual(g.pivot, [0, 1, 0]);
  }

  // Drawn over the Part in front of it, in the axis colour, flat.
  await pose(page, [0, 1, 10]);
  const tip = await gizmoPoint(0, 1, 1.07);
  const image = await drawAndRead(page);
  const box = await page.evaluate(() => document.getElementById("build-viewport").getBoundingClientRect().toJSON());
  assert.deepEqual(pixel(image, tip.x - box.left, tip.y - box.top), [0xe8, 0x45, 0x4e]);

  // At the near plane or behind the camera: hidden, and a press there starts a marquee.
  for (const z of [0.07, 0, -3]) {
    await pose(page, [0, 1, z]);
    assert.equal((await gizmoPoint(0, 1, 1)).visible, false, `camera at z ${z}`);
  }
  await pose(page, [0, 1, 0.05], Math.PI);
  const centre = await page.evaluate(() => {
    const box = document.getElementById("build-viewport").getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  });
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.down();
  assert.deepEqual(await page.evaluate(() => [window.__editor.tools.active(), Boolean(window.__editor.marquee)]), [
    false,
    true,
  ]);
  await page.mouse.up();
});

// Screen direction (unit) and pixels per world unit of a handle along `direction` at the pivot.
function screenAxis(pivot, direction) {
  return page.evaluate(
    ([p, d]) => {
      const { camera, THREE } = window.__editor;
      const canvas = document.getElementById("build-viewport");
      const toScreen = (v) => {
        const n = v.clone().project(camera);
        return [((n.x + 1) / 2) * canvas.clientWidth, ((1 - n.y) / 2) * canvas.clientHeight];
      };
      const a = toScreen(new THREE.Vector3(...p));
      const b = toScreen(new THREE.Vector3(...p).add(new THREE.Vector3(...d)));
      const length = Math.hypot(b[0] - a[0], b[1] - a[1]);
      const depth = -new THREE.Vector3(...p).applyMatrix4(camera.matrixWorldInverse).z;
      const floor = (canvas.clientHeight / Math.max(1, depth)) * 0.18;
      const axis = length < 2 ? [0, -1] : [(b[0] - a[0]) / length, (b[1] - a[1]) / length];
      return { axis, perUnit: Math.max(length, floor) };
    },
    [pivot, direction],
  );
}

const rounded = (p) => ({ x: Math.round(p.x), y: Math.round(p.y) });

test("move: along the arrow by its on-screen length, no drift, one undo entry, clamped to the build area", async () => {
  await setUp([part(0, 1, 0, { id: "a" }), part(2, 1, 0, { id: "b", size: [1, 2, 1] })], ["a", "b"], "move");
  const start = await blocks(["a", "b"]);
  const tip = rounded(await gizmoPoint(0, 1, 1.07));
  const [before] = await history();

  // Back and forth, then back to the press point: exactly the start, nothing recorded.
  await drag(tip, [{ x: tip.x + 30, y: tip.y }, { x: tip.x - 80, y: tip.y + 7 }, tip]);
  assert.deepEqual(await blocks(["a", "b"]), start);
  assert.equal((await history())[0], before, "a drag without change records nothing");

  const { axis, perUnit } = await screenAxis([1, 1, 0], [1, 0, 0]);
  const moves = [
    [37, 0],
    [-25, 12],
    [90, -40],
  ];
  for (const [dx, dy] of moves) {
    const [count, edits] = await history();
    const expected = (dx * axis[0] + dy * axis[1]) / perUnit;
    await drag(tip, [
      { x: tip.x + 11, y: tip.y },
      { x: tip.x + dx, y: tip.y + dy },
    ]);
    const now = await blocks(["a", "b"]);
    nearList(now[0], [start[0][0] + expected, ...start[0].slice(1)], 1e-9, `a after ${dx},${dy}`);
    nearList(now[1], [start[1][0] + expected, ...start[1].slice(1)], 1e-9, `b after ${dx},${dy}`);
    assert.deepEqual(await history(), [count + 1, edits + 1], "one undo entry per drag");
    await page.keyboard.press("Control+KeyZ");
    assert.deepEqual(await blocks(["a", "b"]), start, "undo puts every Part back exactly");
    await page.keyboard.press("Control+KeyY");
    assert.deepEqual(await blocks(["a", "b"]), now);
    await page.keyboard.press("Control+KeyZ");
  }

  // The Y arrow points up on screen: upward travel lifts the selection.
  const up = rounded(await gizmoPoint(1, 1, 1.07));
  await drag(up, [{ x: up.x, y: up.y - 20 }]);
  const lifted = await blocks(["a"]);
  const yAxis = await screenAxis([1, 1, 0], [0, 1, 0]);
  near(lifted[0][1], 1 + 20 / yAxis.perUnit, 1e-9, "y");
  near(lifted[0][0], 0);

  // However far the arrow goes, positions stay within ±32768.
  await setUp([part(32767, 1, 0, { id: "edge" }), part(-32767.5, 1, 0, { id: "west" })], ["edge"], "move", [
    [32767, 1, 4],
    0,
    0,
  ]);
  const edgeTip = rounded(await gizmoPoint(0, 1, 1.07));
  await drag(edgeTip, [{ x: edgeTip.x + 200, y: edgeTip.y }]);
  assert.equal((await blocks(["edge"]))[0][0], 32768);
  await setUp([part(-32767.5, 1, 0, { id: "west" })], ["west"], "move", [[-32767.5, 1, 4], 0, 0]);
  const westTip = rounded(await gizmoPoint(0, -1, 1.07));
  await drag(westTip, [{ x: westTip.x - 250, y: westTip.y }]);
  assert.equal((await blocks(["west"]))[0][0], -32768);
  assert.deepEqual(problems.console, []);
});

test("scale: one turned Part by its own faces, the centre modifier mid-drag; several by their bounds", async () => {
  const turn = [0, Math.sin(Math.PI / 12), 0, Math.cos(Math.PI / 12)]; // 30° about y
  const turned = part(0, 1, 0, { id: "t", size: [2, 1, 1] });
  turned.block.splice(6, 4, ...turn);
  await setUp([turned], ["t"], "scale", [[0, 4, 10], 0, -0.3]);
  const [start] = await blocks(["t"]);
  const g = await gizmoPoint(0, 1, 1);
  const knob = rounded(await gizmoPoint(0, 1, 1 / g.scale + 0.17));
  // The Part's own +X, in world space.
  const outward = [Math.cos(Math.PI / 6), 0, -Math.sin(Math.PI / 6)];
  const { axis, perUnit } = await screenAxis([0, 1, 0], outward);
  const deltaOf = (dx, dy) => (dx * axis[0] + dy * axis[1]) / perUnit;
  const expectAnchored = (delta) => {
    const factor = 1 + delta / 2;
    return [0 + outward[0] * (factor - 1), 1, outward[2] * (factor - 1), 2 * factor, 1, 1, ...turn];
  };
  const expectCentred = (delta) => [0, 1, 0, 2 * (1 + delta), 1, 1, ...turn];
  const [count] = await history();

  await page.mouse.move(knob.x, knob.y);
  await page.mouse.down();
  const steps = [
    [40, -10, null, expectAnchored],
    [40, -10, "down", expectCentred],
    [20, 0, null, expectCentred],
    [20, 0, "up", expectAnchored],
    [-30, 5, null, expectAnchored],
  ];
  for (const [dx, dy, control, expected] of steps) {
    if (control === "down") await page.keyboard.down("Control");
    if (control === "up") await page.keyboard.up("Control");
    await page.mouse.move(knob.x + dx, knob.y + dy);
    const [now] = await blocks(["t"]);
    nearList(now, expected(deltaOf(dx, dy)), 1e-9, `${dx},${dy} ${control ?? ""}`);
  }
  await page.mouse.up();
  const [end] = await blocks(["t"]);
  // The face opposite the dragged one stayed where it was.
  const face = (b) => [b[0] - (outward[0] * b[3]) / 2, b[2] - (outward[2] * b[3]) / 2];
  nearList(face(end), face(start), 1e-9, "opposite face");
  assert.equal((await history())[0], count + 1);

  // Two Parts side by side along x: the +X knob stretches both and the -X face stays.
  await setUp([part(0, 1, 0, { id: "a" }), part(3, 1, 0, { id: "b", size: [1, 2, 1] })], ["a", "b"], "scale");
  const pair = await gizmoPoint(0, 1, 1);
  assert.deepEqual(pair.pivot, [1.5, 1, 0]);
  const knob2 = rounded(await gizmoPoint(0, 1, 2 / pair.scale + 0.17));
  const along = await screenAxis([1.5, 1, 0], [1, 0, 0]);
  await drag(knob2, [{ x: knob2.x + 45, y: knob2.y }]);
  const factor = 1 + (45 * along.axis[0]) / along.perUnit / 4;
  const [a, b] = await blocks(["a", "b"]);
  nearList(a, [0.5 * (factor - 1), 1, 0, factor, 1, 1, 0, 0, 0, 1], 1e-9, "a");
  nearList(b, [3 + 3.5 * (factor - 1), 1, 0, factor, 2, 1, 0, 0, 0, 1], 1e-9, "b");
  near(a[0] - a[3] / 2, -0.5, 1e-9, "the -X face of the bounds");
});

test("scale limits, and a handle pointing at the camera dragged by upward travel", async () => {
  // The camera looks straight down the Part's z axis: the +Z knob sits on the line of sight.
  await setUp([part(0, 0, 0, { id: "long", size: [1, 1, 1000] })], ["long"], "scale", [[0, 0, 600], 0, 0]);
  const g = await gizmoPoint(2, 1, 1);
  assert.equal(g.scale, 24);
  const knob = rounded(await gizmoPoint(2, 1, 500 / 24 + 0.17));
  const perUnit = (await screenAxis([0, 0, 0], [0, 0, 1])).perUnit;
  const height = await page.evaluate(() => document.getElementById("build-viewport").clientHeight);
  near(perUnit, (height / 600) * 0.18, 1e-9, "the floor of pixels per unit");
  await page.mouse.move(knob.x, knob.y);
  await page.mouse.down();
  const steps = [
    // dx, dy, size z, centre z
    [60, 0, 1000, 0],
    [0, -2, 1000 * (1 + 2 / perUnit / 1000), (1000 * (1 + 2 / perUnit / 1000)) / 2 - 500],
    [0, -100, 1024, 12],
    [0, 200, 0.05, -499.975],
  ];
  for (const [dx, dy, sizeZ, z] of steps) {
    await page.mouse.move(knob.x + dx, knob.y + dy);
    const [now] = await blocks(["long"]);
    near(now[5], sizeZ, 1e-7, `size after ${dx},${dy}`);
    near(now[2], z, 1e-7, `centre after ${dx},${dy}`);
  }
  await page.mouse.up();
  assert.equal((await blocks(["long"]))[0][5], 0.05, "held exactly at the smallest size");

  // 6.3 × (.05 / 6.3) and 6.3 × (1024 / 6.3) miss the bounds by one unit in the last place;
  // the Part must still stop exactly on them.
  await setUp([part(0, 0, 0, { id: "short", size: [1, 1, 6.3] })], ["short"], "scale", [[0, 0, 600], 0, 0]);
  const shortKnob = rounded(await gizmoPoint(2, 1, 3.15 / 24 + 0.17));
  await page.mouse.move(shortKnob.x, shortKnob.y);
  await page.mouse.down();
  for (const [dy, sizeZ] of [
    [-400, 1024],
    [400, 0.05],
    [-400, 1024],
  ]) {
    await page.mouse.move(shortKnob.x, shortKnob.y + dy);
    assert.equal((await blocks(["short"]))[0][5], sizeZ, `size after ${dy}`);
  }
  await page.mouse.up();
  assert.equal((await blocks(["short"]))[0][5], 1024, "held exactly at the largest size");
});

// The block of a Part at `position` turned by `angle` about `axis` around `pivot`.
function turnedBlock(page, position, pivot, axis, angle) {
  return page.evaluate(
    ([p, c, a, t]) => {
      const { THREE } = window.__editor;
      const q = new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(...a), t);
      const v = new THREE.Vector3(...p)
        .sub(new THREE.Vector3(...c))
        .applyQuaternion(q)
        .add(new THREE.Vector3(...c));
      return [...v.toArray(), 1, 1, 1, q.x, q.y, q.z, q.w];
    },
    [position, pivot, axis, angle],
  );
}

test("rotate: a ring seen face-on follows the pointer around the pivot; edge-on turns by travel", async () => {
  await setUp([part(0, 1, 0, { id: "a" }), part(2, 1, 0, { id: "b" })], ["a", "b"], "rotate");
  const centre = await gizmoPoint(0, 1, 0);
  assert.deepEqual(centre.pivot, [1, 1, 0]);
  const c45 = 1.12 * Math.SQRT1_2;
  const grab = rounded(await gizmoLocal([c45, c45, 0]));
  const angleTo = (p) => {
    const u = [grab.x - centre.x, centre.y - grab.y];
    const w = [p.x - centre.x, centre.y - p.y];
    return Math.atan2(u[0] * w[1] - u[1] * w[0], u[0] * w[0] + u[1] * w[1]);
  };
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  // Counter-clockwise on screen is a positive turn about +Z (towards the camera); the
  // distance from the pivot does not matter, only the angle.
  const path = [
    { x: centre.x - 30, y: centre.y - 30 },
    { x: centre.x - 90, y: centre.y + 5 },
    { x: centre.x + 10, y: centre.y + 60 },
    { x: centre.x + 150, y: centre.y - 1 },
  ].map(rounded);
  for (const point of path) {
    await page.mouse.move(point.x, point.y);
    const angle = angleTo(point);
    const expected = [
      await turnedBlock(page, [0, 1, 0], [1, 1, 0], [0, 0, 1], angle),
      await turnedBlock(page, [2, 1, 0], [1, 1, 0], [0, 0, 1], angle),
    ];
    const now = await blocks(["a", "b"]);
    now.forEach((block, i) => nearList(block, expected[i], 1e-7, `at ${point.x},${point.y}`));
  }
  await page.mouse.up();

  // The X ring seen edge-on from a camera level with the pivot: .014 radian per pixel of
  // rightward or upward travel.
  await setUp([part(0, 1, 0, { id: "a" })], ["a"], "rotate", [[0, 1, 10], 0, 0]);
  const edge = rounded(await gizmoLocal([0, c45, c45]));
  const [count] = await history();
  await drag(edge, [{ x: edge.x + 30, y: edge.y - 20 }]);
  nearList(
    (await blocks(["a"]))[0],
    await turnedBlock(page, [0, 1, 0], [0, 1, 0], [1, 0, 0], 50 * 0.014),
    1e-9,
    "edge-on",
  );
  assert.equal((await history())[0], count + 1);
});

const canvasCall = (method, ...args) =>
  page.evaluate(([m, a]) => document.getElementById("build-viewport")[m](...a), [method, args]);

function send(type, init, nan = false) {
  return page.evaluate(
    ([t, i, n]) => {
      const event = new PointerEvent(t, { bubbles: true, cancelable: true, pointerType: "mouse", ...i });
      if (n) {
        Object.defineProperty(event, "clientX", { value: NaN });
        Object.defineProperty(event, "clientY", { value: Infinity });
      }
      document.getElementById("build-viewport").dispatchEvent(event);
    },
    [type, init, nan],
  );
}

test("cancelling a drag restores every Part exactly and records nothing", async () => {
  const fixture = [part(0, 1, 0, { id: "a" }), part(2, 1, 0, { id: "b", size: [1, 3, 1] })];
  const cancels = [
    ["Escape", () => page.keyboard.press("Escape"), "", "move"],
    ["undo", () => page.keyboard.press("Control+KeyZ"), "Transformation canceled.", "move"],
    ["redo", () => page.keyboard.press("Control+KeyY"), "Transformation canceled.", "move"],
    ["mode shortcut", () => page.keyboard.press("Digit3"), "", "scale"],
    ["right button", () => page.mouse.down({ button: "right" }), "", "move"],
    ["canvas blur", () => canvasCall("blur"), "", "move"],
    ["window blur", () => page.evaluate(() => window.dispatchEvent(new Event("blur"))), "", "move"],
    // The loss is noticed before the next pointer event is handled.
    [
      "lost capture",
      async () => {
        await canvasCall("releasePointerCapture", 1);
        await page.mouse.move(300, 200);
      },
      "",
      "move",
    ],
    ["pointer cancel", () => send("pointercancel", { pointerId: 1 }), "", "move"],
  ];
  for (const [what, cancel, message, modeAfter] of cancels) {
    await setUp(fixture, ["a", "b"], "move");
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    const start = await blocks(["a", "b"]);
    const [count, edits] = await history();
    const tip = rounded(await gizmoPoint(0, 1, 1.07));
    await page.mouse.move(tip.x, tip.y);
    await page.mouse.down();
    await page.mouse.move(tip.x + 40, tip.y + 3);
    assert.notDeepEqual(await blocks(["a", "b"]), start, what);
    await cancel();
    assert.equal(await dragging(), false, `${what}: the drag ended`);
    assert.deepEqual(await blocks(["a", "b"]), start, `${what}: every Part is back exactly`);
    assert.deepEqual(await history(), [count, edits], `${what}: nothing recorded`);
    assert.equal(await status(page), message, what);
    assert.deepEqual(await selectedIds(page), ["a", "b"], `${what}: the selection stays`);
    assert.equal(
      await page.locator('[data-build-mode][aria-pressed="true"]').getAttribute("data-build-mode"),
      modeAfter,
    );
    // Later moves and the release change nothing.
    await page.mouse.move(tip.x + 80, tip.y);
    await page.mouse.up();
    await page.mouse.up({ button: "right" });
    assert.deepEqual(await blocks(["a", "b"]), start, `${what}: after the release`);
    assert.deepEqual(await history(), [count, edits]);
  }
  // A second Escape, with no drag left to cancel, clears the selection.
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Escape");
  assert.deepEqual(await selectedIds(page), []);
  assert.deepEqual(problems.console, []);
});

test("quarter turn: about the pivot, one undo entry, refused as a whole at the edge of the build area", async () => {
  await setUp([part(0, 1, 0, { id: "a" }), part(2, 1, 0, { id: "b", size: [1, 3, 1] })], ["a", "b"], "select");
  const start = await blocks(["a", "b"]);
  const [count] = await history();
  await page.keyboard.press("Control+KeyR");
  assert.equal(await status(page), "Selection rotated 90°.");
  // Pivot (1, 1, 0): +X turns to -Z.
  const [a, b] = await blocks(["a", "b"]);
  const s = Math.SQRT1_2;
  nearList(a, [1, 1, 1, 1, 1, 1, 0, s, 0, s], 1e-12, "a");
  nearList(b, [1, 1, -1, 1, 3, 1, 0, s, 0, s], 1e-12, "b");
  assert.equal((await history())[0], count + 1);
  for (let i = 0; i < 3; i++) await page.keyboard.press("Control+KeyR");
  const back = await blocks(["a", "b"]);
  back.forEach((block, i) => nearList(block.slice(0, 6), start[i].slice(0, 6), 1e-12, "four turns"));
  // The rotation comes back as the opposite quaternion or itself: the same turn.
  back.forEach((block) => near(Math.abs(block[9]), 1, 1e-12));
  await page.keyboard.press("Control+KeyZ");
  await page.keyboard.press("Control+KeyZ");
  nearList((await blocks(["a"]))[0], [2, 1, 0, 1, 1, 1, 0, 1, 0, 0], 1e-12, "two turns undone of four");

  // One Part would pass 32768: nothing turns, nothing is recorded.
  await setUp([part(32767.5, 1, 0, { id: "e" }), part(32767.5, 1, 1000, { id: "f" })], ["e", "f"], "select");
  const edge = await blocks(["e", "f"]);
  const [edgeCount, edits] = await history();
  await page.keyboard.press("Control+KeyR");
  assert.equal(await status(page), "The rotation would move parts outside the build area.");
  assert.deepEqual(await blocks(["e", "f"]), edge);
  assert.deepEqual(await history(), [edgeCount, edits]);
});

test("unusual input: non-finite positions, a second pointer, commands and a project replacement during a drag", async () => {
  const fixture = [part(0, 1, 0, { id: "a" }), part(2, 1, 0, { id: "b" })];
  await setUp(fixture, ["a", "b"], "move");
  const start = await blocks(["a", "b"]);
  const tip = rounded(await gizmoPoint(0, 1, 1.07));
  const finite = () =>
    page.evaluate(() =>
      [...window.__editor.blocks].every((m) =>
        [...m.position.toArray(), ...m.scale.toArray(), ...m.quaternion.toArray()].every(Number.isFinite),
      ),
    );

  // A press at a position that is not a number starts nothing.
  await send("pointerdown", { pointerId: 1, button: 0, buttons: 1 }, true);
  assert.deepEqual(await page.evaluate(() => [window.__editor.tools.active(), window.__editor.marquee]), [false, null]);
  await send("pointerup", { pointerId: 1, button: 0 }, true);

  for (const mode of ["move", "scale", "rotate"]) {
    await setUp(fixture, ["a", "b"], mode);
    const handle = rounded(
      mode === "rotate"
        ? await gizmoLocal([1.12 * Math.SQRT1_2, 1.12 * Math.SQRT1_2, 0])
        : await gizmoPoint(0, 1, mode === "move" ? 1.07 : 1.5 / (await gizmoPoint(0, 1, 1)).scale + 0.17),
    );
    await page.mouse.move(handle.x, handle.y);
    await page.mouse.down();
    await page.mouse.move(handle.x + 25, handle.y - 10);
    const moved = await blocks(["a", "b"]);
    // Moves without a usable position, and every event of another pointer, change nothing.
    await send("pointermove", { pointerId: 1, buttons: 1 }, true);
    await send("pointermove", { pointerId: 1, buttons: 1, clientX: 1e308, clientY: -1e308 });
    await send("pointerdown", {
      pointerId: 7,
      button: 0,
      buttons: 1,
      clientX: handle.x,
      clientY: handle.y,
      pointerType: "touch",
    });
    await send("pointermove", {
      pointerId: 7,
      buttons: 1,
      clientX: handle.x + 90,
      clientY: handle.y + 90,
      pointerType: "touch",
    });
    await send("pointerup", {
      pointerId: 7,
      button: 0,
      clientX: handle.x + 90,
      clientY: handle.y + 90,
      pointerType: "touch",
    });
    await send("lostpointercapture", { pointerId: 7 });
    assert.deepEqual(await blocks(["a", "b"]), moved, `${mode}: other events left the drag alone`);
    assert.deepEqual(
      await page.evaluate(() => [window.__editor.tools.active(), window.__editor.marquee]),
      [true, null],
      mode,
    );
    assert.ok(await finite(), mode);
    await page.mouse.up();
    assert.equal(await dragging(), false);
  }

  // A command during a drag: the drag is kept as its own edit, then the command runs.
  await setUp(fixture, ["a", "b"], "move");
  const [count] = await history();
  await page.mouse.move(tip.x, tip.y);
  await page.mouse.down();
  await page.mouse.move(tip.x + 30, tip.y);
  const dragged = await blocks(["a", "b"]);
  await page.keyboard.press("Control+KeyR");
  assert.equal(await status(page), "Selection rotated 90°.");
  assert.equal(await dragging(), false);
  assert.equal((await history())[0], count + 2, "the drag and the turn, one entry each");
  await page.mouse.move(tip.x + 60, tip.y);
  await page.mouse.up();
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await blocks(["a", "b"]), dragged, "undo of the turn leaves the drag");
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await blocks(["a", "b"]), start);

  // A project replacement during a drag commits it first; the new project is untouched.
  await setUp(fixture, ["a", "b"], "move");
  await page.mouse.move(tip.x, tip.y);
  await page.mouse.down();
  await page.mouse.move(tip.x + 30, tip.y);
  const committed = await blocks(["a", "b"]);
  const [replaceCount] = await history();
  await load(page, [part(5, 1, 0, { id: "n" })], { privateReset: false });
  assert.equal(await dragging(), false);
  assert.equal((await history())[0], replaceCount + 2, "the drag, then the replacement");
  await page.mouse.move(tip.x + 90, tip.y);
  await page.mouse.up();
  assert.deepEqual((await blocks(["n"]))[0], [5, 1, 0, 1, 1, 1, 0, 0, 0, 1]);
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await blocks(["a", "b"]), committed);
  assert.ok(await finite());
  assert.deepEqual(problems.console, []);
});
