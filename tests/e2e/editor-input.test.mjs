// Viewport input in the real page: clicks, marquee, wheel, walking, camera drag, keys,
// fullscreen, touch controls, file drops, and events in unusual orders.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { startStudioWithSite, ACCOUNTS } from "./site-support.mjs";
import {
  openEditor,
  tick,
  load,
  part,
  pose,
  screenOf,
  cameraState,
  selectedIds,
  status,
  until,
} from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudioWithSite();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const round = (v, digits = 6) => Math.round(v * 10 ** digits) / 10 ** digits + 0;

// Camera at (0, 1, 10) looking along −z; a row of Parts at z = 0 and a few special ones:
// `glass` stands on the line of sight to `hidden` and covers it.
const FIXTURE = [
  part(-2, 1, 0, { id: "a" }),
  part(0, 1, 0, { id: "b" }),
  part(2, 1, 0, { id: "c" }),
  part(0, 3, 0, { id: "clear", transparency: 1 }),
  part(-2.5, 3.2, 0, { id: "hidden" }),
  part(-1.5, 2.32, 4, { id: "glass", transparency: 0.5 }),
  part(6, 10, -70, { id: "far", size: [6, 6, 6] }),
];

async function reset() {
  // A failed test may have left buttons down.
  await page.mouse.up({ button: "left" });
  await page.mouse.up({ button: "right" });
  await page.evaluate(() => window.__editor.resetInput());
  await load(page, FIXTURE);
  await pose(page, [0, 1, 10]);
  await page.evaluate(() => window.__editor.setSelection([]));
  await page.mouse.move(1, 1);
}

async function click(point, modifiers = []) {
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(point.x, point.y);
  await page.mouse.down();
  await page.mouse.up();
  for (const key of modifiers) await page.keyboard.up(key);
}

// Presses at `from`, moves through `path` and releases at its last point.
async function sweep(from, path, modifiers = []) {
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (const point of path) await page.mouse.move(point.x, point.y);
  await page.mouse.up();
  for (const key of modifiers) await page.keyboard.up(key);
}

const at = (p, dx, dy) => ({ x: p.x + dx, y: p.y + dy });

test("click, extend-click and clicks on the sky", async () => {
  await reset();
  const [a, b, clear, far] = await Promise.all(
    [
      [-2, 1, 0.5],
      [0, 1, 0.5],
      [0, 3, 0.5],
      [6, 10, -67],
    ].map((p) => screenOf(page, p)),
  );
  const sky = at(b, 0, -120);
  const steps = [
    [b, [], ["b"]],
    [a, ["Control"], ["b", "a"]],
    [b, ["Control"], ["a"]],
    [b, ["Control", "Shift"], ["a", "b"]],
    [sky, ["Control"], ["a", "b"]],
    [sky, [], []],
    [clear, [], ["clear"]],
    [far, [], []],
  ];
  for (const [point, modifiers, expected] of steps) {
    await click(point, modifiers);
    assert.deepEqual(await selectedIds(page), expected, `click with [${modifiers}]`);
  }
  assert.equal(await page.evaluate(() => document.activeElement?.id), "build-viewport", "a press focuses the canvas");
  // Beyond 70 units there is no hover either.
  await page.mouse.move(far.x, far.y);
  assert.equal(
    await page.evaluate(() => {
      window.__tick(0);
      return window.__editor.hoverOutline.visible;
    }),
    false,
  );
  await page.mouse.move(b.x, b.y);
  assert.equal(
    await page.evaluate(() => {
      window.__tick(0);
      return window.__editor.hoverOutline.visible;
    }),
    true,
  );
  // Leaving the canvas (for the toolbar) forgets the pointer: no hover is left behind.
  await page.mouse.move(5, 5);
  assert.deepEqual(
    await page.evaluate(() => {
      window.__tick(0);
      return [window.__editor.cursor, window.__editor.hoverOutline.visible];
    }),
    [null, false],
  );
});

test("of two Parts in one place a click picks the one that joined the scene last", async () => {
  await reset();
  await load(page, [part(0, 1, 0, { id: "first" }), part(0, 1, 0, { id: "second" })]);
  await pose(page, [0, 1, 10]);
  const point = await screenOf(page, [0, 1, 0.5]);
  await click(point);
  assert.deepEqual(await selectedIds(page), ["second"]);
  // 'first' leaves the scene (under a missing parent) and comes back: it joined last now,
  // although it still comes first in the store.
  await page.evaluate(() => {
    const e = window.__editor;
    const first = e.nodes.get("first");
    e.changeNodes([first], [{ ...first, parent: "missing" }]);
    e.changeNodes([e.nodes.get("first")], [{ ...first, parent: null }]);
  });
  await click(point);
  assert.deepEqual(await selectedIds(page), ["first"]);
  assert.deepEqual(await page.evaluate(() => [...window.__editor.nodes.keys()]), ["first", "second"]);
});

test("marquee: threshold, rectangle, extend only adds, what the pick pass finds", async () => {
  await reset();
  const [a, b, c, clear, glass, far] = await Promise.all(
    [
      [-2, 1, 0.5],
      [0, 1, 0.5],
      [2, 1, 0.5],
      [0, 3, 0.5],
      [-1.5, 2.32, 4.5],
      [6, 10, -67],
    ].map((p) => screenOf(page, p)),
  );

  // 4 pixels of movement is still a click; 5 pixels is a marquee, even back at the press point.
  await sweep(b, [at(b, 4, 0)]);
  assert.deepEqual(await selectedIds(page), ["b"]);
  await sweep(b, [at(b, 3, 4), b]);
  assert.deepEqual(await selectedIds(page), [], "a marquee of no area selects nothing and clears");

  // The rectangle element follows the pointer while the marquee is open.
  const from = at(a, -30, -30);
  const to = at(b, 10, 10);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y);
  const box = await page.evaluate(() => {
    const el = document.getElementById("build-selection-box");
    return {
      hidden: el.hidden,
      left: parseFloat(el.style.left),
      top: parseFloat(el.style.top),
      width: parseFloat(el.style.width),
      height: parseFloat(el.style.height),
    };
  });
  const expected = { left: from.x, top: from.y, width: to.x - from.x, height: to.y - from.y };
  assert.equal(box.hidden, false);
  for (const key of Object.keys(expected)) assert.ok(Math.abs(box[key] - expected[key]) < 0.01, `${key}: ${box[key]}`);
  // No hover outline while a marquee is open.
  assert.equal(
    await page.evaluate(() => {
      window.__tick(0);
      return window.__editor.hoverOutline.visible;
    }),
    false,
  );
  await page.mouse.up();
  assert.equal(await page.locator("#build-selection-box").isHidden(), true);
  assert.deepEqual((await selectedIds(page)).sort(), ["a", "b"]);

  const cases = [
    {
      name: "extend adds",
      start: ["c"],
      from: at(a, -30, -30),
      to: at(a, 10, 10),
      keys: ["Control"],
      expect: ["a", "c"],
    },
    {
      name: "extend never removes",
      start: ["a", "c"],
      from: at(a, -30, -30),
      to: at(b, 10, 10),
      keys: ["Control"],
      expect: ["a", "b", "c"],
    },
    { name: "zero height clears", start: ["a"], from: at(b, -3, 0), to: at(b, 3, 0), keys: [], expect: [] },
    {
      name: "zero height with extend keeps",
      start: ["a"],
      from: at(b, -3, 0),
      to: at(b, 3, 0),
      keys: ["Control"],
      expect: ["a"],
    },
    {
      name: "transparent Part is not found",
      start: [],
      from: at(clear, -8, -8),
      to: at(clear, 8, 8),
      keys: [],
      expect: [],
    },
    {
      name: "Part behind glass is not found",
      start: [],
      from: at(glass, -6, -6),
      to: at(glass, 6, 6),
      keys: [],
      expect: ["glass"],
    },
    { name: "far Part is found", start: [], from: at(far, -6, -6), to: at(far, 6, 6), keys: [], expect: ["far"] },
    {
      name: "whole view",
      start: [],
      from: { x: 0, y: 90 },
      to: { x: 600, y: 600 },
      keys: [],
      expect: ["a", "b", "c", "far", "glass"],
    },
  ];
  for (const t of cases) {
    await page.evaluate((ids) => window.__editor.setSelection(ids), t.start);
    await sweep(t.from, [at(t.from, 2, 2), t.to], t.keys);
    assert.deepEqual((await selectedIds(page)).sort(), t.expect, t.name);
  }
  // The drawing state survives the pick pass: the sky is still the clear colour.
  const sky = await page.evaluate(() => {
    const r = window.__editor.renderer;
    return [r.getRenderTarget(), r.getClearColor(new window.__editor.THREE.Color()).getHex(), r.getClearAlpha()];
  });
  assert.deepEqual(sky, [null, 0xbce8ff, 1]);
  void c;
});

test("wheel steps move along the view", async () => {
  await reset();
  await pose(page, [0, 1, 10], 0, -0.3);
  const cases = [
    { deltaY: -100, deltaMode: 0, distance: 2 },
    { deltaY: -1000, deltaMode: 0, distance: 16 },
    { deltaY: 100, deltaMode: 0, distance: -2 },
    { deltaY: -3, deltaMode: 1, distance: 2 },
    { deltaY: -1, deltaMode: 2, distance: 2 },
    { deltaY: 1e9, deltaMode: 0, distance: -16 },
    { deltaY: -1e9, deltaMode: 1, distance: 16 },
    { deltaY: -100, deltaMode: 0, shiftKey: true, distance: 0.4 },
    { deltaY: -100, deltaMode: 0, ctrlKey: true, shiftKey: true, distance: 0.4 },
    { deltaY: -100, deltaMode: 0, ctrlKey: true, distance: 0, browser: true },
    { deltaY: 0, deltaMode: 0, distance: 0, browser: true },
  ];
  for (const c of cases) {
    const result = await page.evaluate(
      (init) => {
        const { camera, THREE } = window.__editor;
        const start = camera.position.clone();
        const forward = camera.getWorldDirection(new THREE.Vector3());
        const canvas = document.getElementById("build-viewport");
        const left = canvas.dispatchEvent(new WheelEvent("wheel", { ...init, bubbles: true, cancelable: true }));
        const moved = camera.position.clone().sub(start);
        camera.position.copy(start);
        return {
          along: moved.dot(forward),
          off: moved
            .clone()
            .sub(forward.multiplyScalar(moved.dot(forward)))
            .length(),
          left,
        };
      },
      { deltaY: c.deltaY, deltaMode: c.deltaMode, ctrlKey: !!c.ctrlKey, shiftKey: !!c.shiftKey },
    );
    assert.equal(round(result.along), c.distance, JSON.stringify(c));
    assert.equal(round(result.off), 0);
    assert.equal(result.left, !!c.browser, `default left to the browser: ${JSON.stringify(c)}`);
  }
});

test("walking: speed, first frame, stall cap, diagonals, modifiers, pitch", async () => {
  await reset();
  const canvas = page.locator("#build-viewport");
  // Holds `keys` on the canvas, runs frames at the given times, answers the camera positions.
  const walk = async (keys, times, { pitch = 0, modifier } = {}) => {
    await pose(page, [0, 5, 10], 0, pitch);
    await canvas.focus();
    if (modifier) await page.keyboard.down(modifier);
    for (const key of keys) await page.keyboard.down(key);
    const positions = [];
    for (const t of times) {
      await tick(page, t);
      const s = await cameraState(page);
      positions.push([s.x, s.y, s.z]);
    }
    for (const key of keys) await page.keyboard.up(key);
    if (modifier) await page.keyboard.up(modifier);
    return positions;
  };
  const distance = (p, q) => round(Math.hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));

  const straight = await walk(["KeyW"], [1000, 1040, 2040, 2056]);
  const rounded = (p) => p.map((v) => round(v));
  assert.deepEqual(straight[0], [0, 5, 10], "the first walking frame moves nothing");
  assert.deepEqual(rounded(straight[1]), [0, 5, 9.76], "6 units per second");
  assert.equal(distance(straight[1], straight[2]), 0.3, "a stall moves as for 0.05 s");
  assert.equal(distance(straight[2], straight[3]), 0.096);

  const diagonal = await walk(["KeyW", "KeyD"], [0, 40]);
  assert.equal(distance(diagonal[0], diagonal[1]), 0.24, "W and D together walk at 6");
  assert.ok(diagonal[1][0] > 0 && diagonal[1][2] < 10);
  const opposite = await walk(["KeyW", "KeyS"], [0, 40]);
  assert.deepEqual(opposite[1], opposite[0]);

  const slow = await walk(["KeyW"], [0, 40], { modifier: "Shift" });
  assert.equal(distance(slow[0], slow[1]), 0.048, "precision walks at 1.2");
  for (const modifier of ["Control", "Alt"]) {
    const held = await walk(["KeyW"], [0, 40], { modifier });
    assert.deepEqual(rounded(held[1]), [0, 5, 10], `${modifier} keeps the camera`);
  }
  const down = await walk(["ArrowUp"], [0, 40], { pitch: -0.5 });
  assert.ok(down[1][1] < 5, "looking down, forward descends");
  const side = await walk(["KeyA"], [0, 40], { pitch: -0.5 });
  assert.equal(round(side[1][1]), 5, "sideways keeps the height");
  const up = await walk(["KeyE"], [0, 40]);
  assert.deepEqual(rounded(up[1]), [0, 5.24, 10]);

  // Keys up: the walk stops asking for frames.
  await tick(page, 5000);
  assert.equal(await page.evaluate(() => window.__pendingFrames()), 0);
  assert.equal(await page.evaluate(() => window.__editor.previous), null);

  // A key in a field never moves the camera; keys pressed away from the canvas neither.
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "probe-field";
    document.body.append(input);
  });
  await page.focus("#probe-field");
  await page.keyboard.down("KeyW");
  assert.equal(await page.evaluate(() => window.__editor.keys.size), 0);
  await page.keyboard.up("KeyW");
  assert.equal(await page.inputValue("#probe-field"), "w");
  await page.evaluate(() => document.getElementById("probe-field").remove());
});

test("shortcuts: fields and dialogs, key repeats", async () => {
  await reset();
  await page.evaluate(() => {
    const e = window.__editor;
    const old = e.nodes.get("a");
    e.changeNodes([old], [{ ...old, name: "renamed" }]);
  });
  const press = (init, target = "#build-viewport") =>
    page.evaluate(
      ([options, selector]) => {
        const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...options });
        document.querySelector(selector).dispatchEvent(event);
        return [event.defaultPrevented, window.__editor.undoHistory.length];
      },
      [init, target],
    );
  assert.deepEqual(await press({ code: "KeyZ", ctrlKey: true, repeat: true }), [true, 1], "a repeat runs nothing");
  await page.evaluate(() => {
    const dialog = document.getElementById("studio-settings-dialog");
    const field = document.createElement("input");
    field.id = "probe-dialog-field";
    dialog.append(field);
  });
  assert.deepEqual(
    await press({ code: "KeyZ", ctrlKey: true }, "#probe-dialog-field"),
    [false, 1],
    "nothing in a dialog",
  );
  assert.deepEqual(
    await press({ code: "KeyS", ctrlKey: true }, "#probe-dialog-field"),
    [false, 1],
    "no save from a dialog",
  );
  assert.equal(
    await page.evaluate(() => document.getElementById("studio-login-dialog").open),
    false,
    "no save from a dialog",
  );
  assert.deepEqual(
    await press({ code: "KeyZ", ctrlKey: true, isComposing: true }),
    [false, 1],
    "a composition runs nothing",
  );
  assert.deepEqual(await press({ code: "KeyZ", ctrlKey: true }), [true, 0]);
  assert.equal(await status(page), "Edit undone.");
  await page.evaluate(() => document.getElementById("probe-dialog-field").remove());

  // Ctrl+S in a field outside dialogs commits the field first, is kept from the browser and
  // saves the current Game (signed in, named "Tower" once through the File menu).
  await page.click("#studio-login");
  await page.keyboard.type(ACCOUNTS.ada.username);
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type(ACCOUNTS.ada.password);
  await page.keyboard.press("Enter");
  await until(page, () => document.getElementById("build-save-status").textContent === "Signed in as ada.");
  await page.click("#build-file-menu > summary");
  await page.click("#build-save");
  await page.keyboard.type("Tower");
  await page.keyboard.press("Enter");
  await until(page, () => document.getElementById("build-save-status").textContent === 'Saved "Tower".');
  const saves = () => studio.events.filter((e) => e.event === "request" && e.method === "PUT").length;
  const savesBefore = saves();
  await page.evaluate(() => {
    document.getElementById("build-save-status").textContent = "";
  });
  await page.evaluate(() => {
    const field = document.createElement("input");
    field.id = "probe-name-field";
    document.body.append(field);
    window.__probe = [];
    field.addEventListener("change", () => window.__probe.push(`change ${field.value}`));
    window.__probeKeys = (event) => {
      if (event.code === "KeyS") window.__probe.push(`prevented ${event.defaultPrevented}`);
    };
    window.addEventListener("keydown", window.__probeKeys);
  });
  await page.focus("#probe-name-field");
  await page.keyboard.type("Tower");
  await page.keyboard.press("Control+KeyS");
  assert.deepEqual(await page.evaluate(() => window.__probe), ["change Tower", "prevented true"]);
  await until(page, () => document.getElementById("build-save-status").textContent === 'Saved "Tower".');
  assert.equal(saves(), savesBefore + 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), "build-viewport", "the field lost the focus");
  await page.evaluate(() => {
    window.removeEventListener("keydown", window.__probeKeys);
    document.getElementById("probe-name-field").remove();
  });

  // A mode key pressed on a toolbar button hands the keyboard back to the viewport.
  await page.focus("#studio-toolbox");
  await page.keyboard.press("Digit2");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "build-viewport");

  // Escape clears the selection and every held input.
  await page.evaluate(() => window.__editor.setSelection(["a", "b"]));
  await page.locator("#build-viewport").focus();
  await page.keyboard.down("KeyW");
  await page.keyboard.press("Escape");
  assert.deepEqual(await selectedIds(page), []);
  assert.equal(await page.evaluate(() => window.__editor.keys.size), 0);
  await page.keyboard.up("KeyW");
});

test("camera drag: pointer lock, free drag when refused, turn rate and pitch limit", async () => {
  await reset();
  const b = await screenOf(page, [0, 1, 0.5]);

  // Locked: the drag cursor shows where the drag began; movement values turn the camera.
  await page.mouse.move(b.x, b.y);
  await page.mouse.down({ button: "right" });
  await until(page, () => window.__editor.drag?.locked);
  const cursor = await page.evaluate(() => {
    const el = document.getElementById("build-drag-cursor");
    return [el.hidden, parseFloat(el.style.left), parseFloat(el.style.top)];
  });
  assert.deepEqual(cursor, [false, b.x, b.y]);
  await page.mouse.move(b.x + 100, b.y);
  assert.equal(round((await cameraState(page)).yaw), round(-0.22));
  await page.mouse.up({ button: "right" });
  assert.equal(
    await page.evaluate(() => [window.__editor.drag, document.pointerLockElement]).then(([d, l]) => d ?? l),
    null,
  );
  assert.equal(await page.locator("#build-drag-cursor").isHidden(), true);

  // A lock granted after its drag already ended is released at once.
  await page.evaluate(() => {
    window.__lockEvents = [];
    // Captured on the window: before the editor's handler sees the change.
    window.__onLock = () => window.__lockEvents.push(document.pointerLockElement?.id ?? null);
    window.addEventListener("pointerlockchange", window.__onLock, true);
    // Runs after the editor's own handler has asked for the lock.
    document
      .getElementById("build-viewport")
      .addEventListener("pointerdown", () => window.__editor.resetInput(), { once: true });
  });
  await page.mouse.down({ button: "right" });
  // The previous drag's release may still be reported first.
  await until(page, () => window.__lockEvents.includes("build-viewport") && window.__lockEvents.at(-1) === null);
  assert.deepEqual(
    await page.evaluate(() => {
      window.removeEventListener("pointerlockchange", window.__onLock, true);
      return [
        window.__lockEvents.slice(window.__lockEvents.indexOf("build-viewport")),
        window.__editor.drag,
        document.pointerLockElement,
      ];
    }),
    [["build-viewport", null], null, null],
  );
  await page.mouse.up({ button: "right" });

  // Refused: the drag goes on as a free drag, turning by position differences.
  await pose(page, [0, 1, 10]);
  await page.evaluate(() => {
    HTMLCanvasElement.prototype.requestPointerLock = () =>
      Promise.reject(new DOMException("refused", "NotAllowedError"));
  });
  try {
    await page.mouse.move(b.x, b.y);
    await page.mouse.down({ button: "right" });
    await until(page, () => window.__editor.drag?.fallback);
    assert.equal(await status(page), "The cursor could not be held in place.");
    await page.mouse.move(b.x - 50, b.y - 10);
    const camera = await cameraState(page);
    assert.deepEqual([round(camera.yaw), round(camera.pitch)], [0.11, 0.022]);
    // Moves far beyond the window, and a primary press that must start nothing.
    const pitches = await page.evaluate(
      ([x, y]) => {
        const canvas = document.getElementById("build-viewport");
        const send = (type, init) =>
          canvas.dispatchEvent(new PointerEvent(type, { pointerId: 1, bubbles: true, ...init }));
        const out = [];
        send("pointermove", { clientX: x, clientY: y + 5000, buttons: 2 });
        out.push(window.__editor.camera.rotation.x);
        send("pointermove", { clientX: x, clientY: y - 5000, buttons: 2 });
        out.push(window.__editor.camera.rotation.x);
        send("pointerdown", { pointerId: 7, clientX: x, clientY: y, button: 0, buttons: 1 });
        out.push(window.__editor.marquee);
        return out;
      },
      [b.x - 50, b.y - 10],
    );
    assert.deepEqual(pitches, [-1.52, 1.52, null]);
    await page.mouse.up({ button: "right" });
    assert.equal(await page.evaluate(() => window.__editor.drag), null);

    // A free drag also ends on a move without the secondary button, and on its release
    // anywhere in the document.
    for (const ending of ["move", "mouseup"]) {
      await page.mouse.down({ button: "right" });
      await until(page, () => window.__editor.drag?.fallback);
      const ended = await page.evaluate((how) => {
        if (how === "move") {
          document
            .getElementById("build-viewport")
            .dispatchEvent(
              new PointerEvent("pointermove", { pointerId: 1, bubbles: true, buttons: 0, clientX: 10, clientY: 10 }),
            );
        } else {
          document.body.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 2 }));
        }
        return window.__editor.drag;
      }, ending);
      assert.equal(ended, null, ending);
      await page.mouse.up({ button: "right" });
    }

    // No pointer lock in the browser, or a request that throws: a free drag as well.
    for (const kind of ["missing", "throws"]) {
      await page.evaluate((k) => {
        HTMLCanvasElement.prototype.requestPointerLock =
          k === "missing"
            ? undefined
            : () => {
                throw new DOMException("refused", "WrongDocumentError");
              };
        document.getElementById("build-status").textContent = "";
      }, kind);
      await page.mouse.down({ button: "right" });
      await until(page, () => window.__editor.drag?.fallback);
      assert.equal(await status(page), "The cursor could not be held in place.", kind);
      await page.mouse.up({ button: "right" });
    }
  } finally {
    await page.evaluate(() => {
      delete HTMLCanvasElement.prototype.requestPointerLock;
    });
  }
});

test("events in unusual orders leave the editor consistent", async () => {
  await reset();
  const b = await screenOf(page, [0, 1, 0.5]);
  const state = () =>
    page.evaluate(() => {
      const e = window.__editor;
      const p = e.camera.position;
      return {
        drag: e.drag,
        marquee: e.marquee,
        keys: e.keys.size,
        box: document.getElementById("build-selection-box").hidden,
        finite: [p.x, p.y, p.z, e.camera.rotation.x, e.camera.rotation.y].every(Number.isFinite),
      };
    });
  const idle = { drag: null, marquee: null, keys: 0, box: true, finite: true };

  // Pointer up and lost capture without a press.
  await page.evaluate(() => {
    const canvas = document.getElementById("build-viewport");
    canvas.dispatchEvent(new PointerEvent("pointerup", { pointerId: 9, button: 0, bubbles: true }));
    canvas.dispatchEvent(new PointerEvent("lostpointercapture", { pointerId: 9, bubbles: true }));
    canvas.dispatchEvent(new PointerEvent("pointerup", { pointerId: 9, button: 2, bubbles: true }));
  });
  assert.deepEqual(await state(), idle);

  // Capture lost in the middle of a marquee ends it without selecting.
  await page.mouse.move(b.x, b.y);
  await page.mouse.down();
  await page.mouse.move(b.x + 40, b.y + 40);
  await page.evaluate(() => {
    const canvas = document.getElementById("build-viewport");
    canvas.releasePointerCapture(1);
  });
  await page.mouse.up();
  assert.deepEqual(await state(), idle);
  assert.deepEqual(await selectedIds(page), []);

  // Keys held while the window loses focus stop; so does a drag.
  await page.locator("#build-viewport").focus();
  await page.keyboard.down("KeyW");
  await page.mouse.down({ button: "right" });
  await until(page, () => window.__editor.drag?.locked);
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.deepEqual(await state(), idle);
  assert.equal(await page.evaluate(() => document.pointerLockElement), null);
  await page.keyboard.up("KeyW");
  await page.mouse.up({ button: "right" });

  // NaN positions: nothing turns into NaN and nothing stays pressed.
  await page.evaluate(() => {
    const canvas = document.getElementById("build-viewport");
    const send = (type, init) => {
      const event = new PointerEvent(type, { pointerId: 3, bubbles: true, cancelable: true, ...init });
      Object.defineProperty(event, "clientX", { value: NaN });
      Object.defineProperty(event, "clientY", { value: NaN });
      Object.defineProperty(event, "movementX", { value: NaN });
      canvas.dispatchEvent(event);
    };
    send("pointerdown", { button: 0, buttons: 1 });
    send("pointermove", { buttons: 1 });
    send("pointerup", { button: 0 });
    send("pointerdown", { button: 2, buttons: 2 });
    send("pointermove", { buttons: 2 });
    send("pointerup", { button: 2, buttons: 0 });
    window.__editor.scheduleDraw();
    window.__tick(0);
  });
  assert.deepEqual(await state(), idle);
  await page.evaluate(() => window.__editor.resetInput());
  assert.deepEqual(problems.console, []);
});

test("a middle press does nothing at all; the viewport offers no context menu", async () => {
  await reset();
  const b = await screenOf(page, [0, 1, 0.5]);
  await page.focus("#build-add-block");
  await page.mouse.move(b.x, b.y);
  await page.mouse.down({ button: "middle" });
  await page.mouse.move(b.x + 40, b.y + 40);
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement?.id, window.__editor.marquee, window.__editor.drag]),
    ["build-add-block", null, null],
    "no focus, no marquee, no camera drag",
  );
  await page.mouse.up({ button: "middle" });
  assert.deepEqual(await selectedIds(page), [], "no click either");

  // Seen after the canvas's own handler: a right press over the viewport keeps its menu away.
  await page.evaluate(() => {
    window.__menus = [];
    window.__onMenu = (event) => window.__menus.push(event.defaultPrevented);
    window.addEventListener("contextmenu", window.__onMenu);
  });
  await page.mouse.move(b.x, b.y);
  await page.mouse.down({ button: "right" });
  await page.mouse.up({ button: "right" });
  await until(page, () => window.__menus.length > 0 && window.__editor.drag === null);
  assert.deepEqual(
    await page.evaluate(() => {
      window.removeEventListener("contextmenu", window.__onMenu);
      return window.__menus;
    }),
    [true],
  );
});

test("fullscreen button, file drops ignored", async () => {
  await reset();
  assert.equal(await page.locator("#build-fullscreen").isVisible(), true);
  // The element switches before the change event and the request's promise settle: wait for
  // the label and the focus too.
  await page.click("#build-fullscreen");
  await until(
    page,
    () =>
      document.fullscreenElement?.id === "build-stage" &&
      document.querySelector("#build-fullscreen span").textContent === "Exit fullscreen" &&
      /^Exit fullscreen( \(.+\))?$/.test(document.getElementById("build-fullscreen").title) &&
      document.activeElement?.id === "build-viewport",
  );
  await page.click("#build-fullscreen");
  await until(
    page,
    () =>
      document.fullscreenElement === null &&
      document.querySelector("#build-fullscreen span").textContent === "Fullscreen" &&
      /^Fullscreen( \(.+\))?$/.test(document.getElementById("build-fullscreen").title),
  );

  await page.evaluate(() => {
    document.documentElement.requestFullscreen = undefined;
    HTMLElement.prototype.requestFullscreen = () => Promise.reject(new TypeError("no"));
  });
  await page.click("#build-fullscreen");
  await until(page, () => document.getElementById("build-status").textContent === "Fullscreen is unavailable.");

  const url = page.url();
  const prevented = await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["{}"], "game.qrro"));
    const out = [];
    for (const type of ["dragover", "drop"]) {
      const event = new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true });
      document.getElementById("build-viewport").dispatchEvent(event);
      out.push(event.defaultPrevented);
    }
    return out;
  });
  assert.deepEqual(prevented, [true, true]);
  assert.equal(page.url(), url);
  assert.equal(await page.evaluate(() => window.__editor.nodes.size), FIXTURE.length);
});

test("touch controls with the native bridge: directions, Look and Extend", async () => {
  const { page: touch, context } = await openEditor(browser, studio.url, {
    init: () => {
      window.QuarroAndroid = {};
      Object.defineProperty(Document.prototype, "fullscreenEnabled", { get: () => false });
    },
  });
  await load(touch, FIXTURE);
  await pose(touch, [0, 1, 10]);
  assert.equal(await touch.locator(".touch-controls").isVisible(), true);
  assert.equal(
    await touch.locator("#build-fullscreen").isHidden(),
    true,
    "no fullscreen button where fullscreen is not allowed",
  );
  const send = (selector, type, init) =>
    touch.evaluate(
      ([s, t, i]) => {
        document.querySelector(s).dispatchEvent(new PointerEvent(t, { bubbles: true, cancelable: true, ...i }));
      },
      [selector, type, init],
    );

  await send('[data-touch-camera="forward"]', "pointerdown", { pointerId: 11, pointerType: "touch" });
  await send('[data-touch-camera="up"]', "pointerdown", { pointerId: 12, pointerType: "touch" });
  await tick(touch, 0);
  await tick(touch, 50);
  const walked = await cameraState(touch);
  assert.deepEqual(
    [walked.x, round(walked.y), round(walked.z)],
    [0, round(1 + 0.3 / Math.SQRT2), round(10 - 0.3 / Math.SQRT2)],
  );
  await send('[data-touch-camera="forward"]', "pointerup", { pointerId: 11, pointerType: "touch" });
  await send('[data-touch-camera="up"]', "pointercancel", { pointerId: 12, pointerType: "touch" });
  assert.equal(await touch.evaluate(() => window.__editor.touchDirections.size), 0);

  // Extend on: a touch tap adds to the selection.
  await pose(touch, [0, 1, 10]);
  const [a, b] = [await screenOf(touch, [-2, 1, 0.5]), await screenOf(touch, [0, 1, 0.5])];
  const tap = async (p) => {
    await send("#build-viewport", "pointerdown", {
      pointerId: 20,
      pointerType: "touch",
      button: 0,
      buttons: 1,
      clientX: p.x,
      clientY: p.y,
    });
    await send("#build-viewport", "pointerup", {
      pointerId: 20,
      pointerType: "touch",
      button: 0,
      buttons: 0,
      clientX: p.x,
      clientY: p.y,
    });
  };
  await tap(a);
  await touch.click("#touch-extend");
  assert.equal(await touch.getAttribute("#touch-extend", "aria-pressed"), "true");
  await tap(b);
  assert.deepEqual(await touch.evaluate(() => [...window.__editor.selected]), ["a", "b"]);

  // Look on: a touch drag turns the camera without asking for the pointer lock.
  await touch.click("#touch-look");
  await send("#build-viewport", "pointerdown", {
    pointerId: 21,
    pointerType: "touch",
    button: 0,
    buttons: 1,
    clientX: b.x,
    clientY: b.y,
  });
  const drag = await touch.evaluate(() => ({ ...window.__editor.drag }));
  assert.deepEqual([drag.fallback, drag.touchLook, drag.locked], [true, true, false]);
  await send("#build-viewport", "pointermove", {
    pointerId: 21,
    pointerType: "touch",
    buttons: 1,
    clientX: b.x + 10,
    clientY: b.y,
  });
  assert.equal(round((await cameraState(touch)).yaw), -0.022);
  await send("#build-viewport", "pointerup", {
    pointerId: 21,
    pointerType: "touch",
    button: 0,
    buttons: 0,
    clientX: b.x + 10,
    clientY: b.y,
  });
  assert.equal(await touch.evaluate(() => window.__editor.drag), null);
  await context.close();
});
