// The mesh library in the real page, through the real host, against the reference site:
// the mesh field, the Toolbox search, the geometry cache, stored meshes, undo, and bad
// answers from the site.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, pollUntil } from "./harness.mjs";
import { startStudioWithSite } from "./site-support.mjs";
import {
  openEditor,
  load,
  part,
  model,
  pose,
  screenOf,
  selectedIds,
  status,
  tick,
  until,
  canvasBox,
  trackAnswers,
  answersRead,
} from "./editor-support.mjs";

let env;
let browser;
let page;
let problems;

before(async () => {
  env = await startStudioWithSite();
  browser = await launchBrowser();
  // Tall enough for the Properties panel to show the mesh row without scrolling.
  ({ page, problems } = await openEditor(browser, env.url, { viewport: { width: 900, height: 720 } }));
  await trackAnswers(page);
});

after(async () => {
  await browser?.close();
  await env?.stop();
});

// Triangle counts of the library's meshes (tests/site/meshes).
const TRIANGLES = { 2: 8, 3: 6, 17: 4, 4000: 101000 };

const withMesh = (record, meshId) => ({ ...record, meshId });

// Three Parts in a row in front of the camera, a Model and a Part inside it.
function fixture() {
  return [
    part(-3, 1, 0, { id: "left" }),
    part(0, 1, 0, { id: "mid" }),
    part(3, 1, 0, { id: "right" }),
    model("group"),
    part(0, 4, 0, { id: "inner", parent: "group" }),
  ];
}

async function reset(records = fixture()) {
  await page.evaluate(() => {
    for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close(); // left open by a failed test
    document.activeElement?.blur();
  });
  await load(page, records);
  await pose(page, [0, 1, 10]);
  await page.evaluate(() => {
    window.__editor.setSelection([]);
    document.getElementById("build-status").textContent = "";
  });
}

function meshCalls(id) {
  return env.events.filter((e) => e.event === "request" && e.url === `/api/meshes/${id}`).length;
}

async function clickAt(point, modifiers = []) {
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.click(point.x, point.y);
  for (const key of modifiers) await page.keyboard.up(key);
}

async function clickPart(position, modifiers) {
  await clickAt(await screenOf(page, position), modifiers);
}

async function clickElement(selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is visible`);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

// Puts `text` into the mesh field by typing and commits it with Enter.
async function typeMesh(text) {
  await clickElement("#instance-mesh");
  await page.keyboard.press("Control+A");
  if (text) await page.keyboard.type(text);
  else await page.keyboard.press("Delete");
  await page.keyboard.press("Enter");
}

function partState(id) {
  return page.evaluate((partId) => {
    const e = window.__editor;
    const record = e.nodes.get(partId);
    const shape = record.mesh.geometry;
    return {
      meshId: record.meshId,
      awaits: record.mesh.userData.meshId,
      cube: shape === e.geometry,
      triangles: shape === e.geometry ? 12 : shape.attributes.position.count / 3,
      undo: e.undoHistory.length,
    };
  }, id);
}

const field = () => page.locator("#instance-mesh").inputValue();
const rowHidden = () => page.locator("#instance-mesh-row").evaluate((row) => row.hidden);
const toolboxStatus = () => page.locator("#studio-toolbox-status").textContent();
const resultTexts = () =>
  page
    .locator("#studio-mesh-results li")
    .evaluateAll((items) =>
      items.map((li) => [
        li.querySelector("strong")?.textContent,
        li.querySelector("p")?.textContent ?? null,
        li.querySelector("button")?.textContent,
      ]),
    );

// Matches the page's service call for a mesh id, or for a search when `q` is given.
function meshCall(id) {
  return (url) => url.pathname.endsWith(`/service/meshes/${id}`);
}
function searchCall(q) {
  return (url) => url.pathname.endsWith("/service/meshes") && (q === undefined || url.searchParams.get("q") === q);
}

// Keeps the page's calls that match `pattern` waiting until release(), then lets them through
// to the site, or answers them with `answer` (route.fulfill options) when given; `arrived`
// resolves when the first came in; `answered` resolves once the page has the whole answer.
async function holdCalls(pattern, answer) {
  let release;
  let arrive;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const arrived = new Promise((resolve) => {
    arrive = resolve;
  });
  const continued = [];
  const handler = (route) => {
    arrive();
    const done = released.then(() => (answer ? route.fulfill(answer) : route.continue()));
    continued.push(done);
    return done;
  };
  await page.route(pattern, handler);
  let read;
  return {
    arrived,
    release: async () => {
      read = await answersRead(page, pattern);
      release();
      await Promise.all(continued);
      await page.unroute(pattern, handler);
    },
    // Resolves once the page has read the answer and handled it.
    answered: () =>
      pollUntil("the page to read the held answer", async () => (await answersRead(page, pattern)) > read, {
        limitMs: 30000,
        every: 20,
      }),
  };
}

// Resolves once the page has handled a pending successful load of `meshId`: a witness Part
// made now shares that load, and its handler runs after those registered before it.
async function afterLoad(meshId) {
  await page.evaluate(
    ([record]) => {
      window.__witness = window.__editor.makeNode(record);
    },
    [withMesh(part(0, -50, 0), meshId)],
  );
  await until(page, () => window.__witness.mesh.geometry !== window.__editor.geometry);
}

test("the mesh row shows only for one selected Part, with that Part's mesh id", async () => {
  await reset([...fixture(), withMesh(part(0, -2, 0, { id: "low" }), "3")]);
  await until(page, () => window.__editor.nodes.get("low").mesh.geometry !== window.__editor.geometry);
  const cases = [
    [
      "nothing",
      async () => clickAt(await canvasBox(page).then((box) => ({ x: box.left + 20, y: box.top + 20 }))),
      true,
      null,
    ],
    ["one Part", () => clickPart([0, 1, 0.5]), false, "1"],
    ["a Part with a mesh", () => clickPart([0, -2.2, 0]), false, "3"],
    ["two Parts", () => clickPart([3, 1, 0.5], ["Control"]), true, null],
    ["a Model", () => page.evaluate(() => window.__editor.setSelection(["group"])), true, null],
    ["the Part again", () => clickPart([-3, 1, 0.5]), false, "1"],
  ];
  for (const [name, select, hidden, value] of cases) {
    await select();
    assert.equal(await rowHidden(), hidden, name);
    if (value !== null) assert.equal(await field(), value, name);
  }
  assert.equal(await page.locator("#instance-mesh").getAttribute("data-part-id"), "left");
  // A selection change while the user types for the same Part keeps the typing.
  await clickElement("#instance-mesh");
  await page.keyboard.type("99");
  await page.evaluate(() => window.__editor.setSelection(["left"]));
  assert.equal(await field(), "199");
  // ...but another Part's selection fills the field anew.
  await page.evaluate(() => window.__editor.setSelection(["mid"]));
  assert.equal(await field(), "1");
  await page.evaluate(() => document.activeElement.blur());

  // Text typed for one Part and left by a click on another Part is committed for the first
  // (the field loses the focus before the click selects), but the selection has moved on
  // by the time the geometry arrives: it is dropped without a word.
  await clickElement("#instance-mesh");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("2");
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  await clickPart([3, 1, 0.5]);
  assert.deepEqual(await selectedIds(page), ["right"]);
  await afterLoad("2");
  assert.equal(meshCalls(2), 1);
  assert.deepEqual([(await partState("mid")).meshId, (await partState("right")).meshId], ["1", "1"]);
  assert.equal(await status(page), "");
  assert.equal(await field(), "1");
});

test("the mesh field: bad texts are refused, an id is applied, undone and redone", async () => {
  await reset();
  await clickPart([0, 1, 0.5]);
  for (const text of ["0", "abc", "01", "1.5", "", "-5", "1e3"]) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await typeMesh(text);
    assert.equal(await status(page), "Enter a numeric mesh ID.", `"${text}"`);
    assert.equal(await field(), "1", `"${text}" is replaced by the Part's id`);
  }
  assert.deepEqual(await partState("mid"), { meshId: "1", awaits: "1", cube: true, triangles: 12, undo: 0 });

  const calls = meshCalls(2);
  await typeMesh(" 2 ");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 2 applied.");
  assert.deepEqual(await partState("mid"), { meshId: "2", awaits: "2", cube: false, triangles: TRIANGLES[2], undo: 1 });
  assert.equal(await field(), "2");
  assert.notEqual(await page.evaluate(() => document.activeElement?.id), "instance-mesh", "Enter leaves the field");
  assert.equal(meshCalls(2), calls + 1);
  assert.deepEqual(await selectedIds(page), ["mid"]);

  // The same id again (the text must differ to be committed) is an edit of its own, from the cache.
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  await typeMesh("2 ");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 2 applied.");
  assert.equal((await partState("mid")).undo, 2);
  assert.equal(meshCalls(2), calls + 1);

  await page.keyboard.press("Control+Z");
  await page.keyboard.press("Control+Z");
  assert.deepEqual(await partState("mid"), { meshId: "1", awaits: "1", cube: true, triangles: 12, undo: 0 });
  assert.equal(await field(), "1");
  assert.equal(await status(page), "Edit undone.");
  await page.keyboard.press("Control+Y");
  assert.deepEqual(await partState("mid"), { meshId: "2", awaits: "2", cube: false, triangles: TRIANGLES[2], undo: 1 });
  assert.equal(await field(), "2");

  // Mesh 1 puts the cube back as an edit; on a cube it does nothing.
  await typeMesh("1");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 1 applied.");
  assert.deepEqual(await partState("mid"), { meshId: "1", awaits: "1", cube: true, triangles: 12, undo: 2 });
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  await typeMesh("1");
  await tick(page);
  assert.equal(await status(page), "");
  assert.equal((await partState("mid")).undo, 2);
  assert.equal(meshCalls(1), 0, "the cube is never fetched");
});

test("a failed get leaves the Part as it was and shows the message; the next try calls again", async () => {
  await reset();
  await clickPart([0, 1, 0.5]);
  const before = meshCalls(999);
  for (let attempt = 1; attempt <= 2; attempt++) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await typeMesh("999");
    await until(page, () => document.getElementById("build-status").textContent !== "");
    assert.equal(await status(page), "Mesh 999 is not in the library.");
    assert.equal(await field(), "1");
    assert.equal(meshCalls(999), before + attempt);
  }
  assert.deepEqual(await partState("mid"), { meshId: "1", awaits: "1", cube: true, triangles: 12, undo: 0 });

  // A site that fails once and then answers: the retry applies the mesh.
  const entry = {
    id: "950",
    name: "Flaky",
    description: "",
    status: 503,
    json: JSON.stringify({ error: "The library is busy." }),
  };
  env.site.meshes.push(entry);
  await typeMesh("950");
  await until(page, () => document.getElementById("build-status").textContent === "The library is busy.");
  entry.status = 200;
  entry.json = JSON.stringify({ positions: [-0.5, -0.5, 0, 0.5, -0.5, 0, 0, 0.5, 0], indices: [0, 1, 2] });
  await typeMesh("950");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 950 applied.");
  assert.deepEqual(await partState("mid"), { meshId: "950", awaits: "950", cube: false, triangles: 1, undo: 1 });
  assert.equal(meshCalls(950), 2);

  // No answer at all.
  const cut = meshCall(951);
  const abort = (route) => route.abort();
  await page.route(cut, abort);
  await typeMesh("951");
  await until(page, () => document.getElementById("build-status").textContent === "Couldn't reach the Quarro server.");
  await page.unroute(cut, abort);
  assert.equal(await field(), "950");
});

test("bad geometry answers are refused with a clear message and change nothing", async () => {
  const answers = [
    ["index beyond the vertices", { positions: [0, 0, 0, 0.5, 0, 0, 0, 0.5, 0], indices: [0, 1, 3] }],
    ["negative index", { positions: [0, 0, 0, 0.5, 0, 0, 0, 0.5, 0], indices: [0, -1, 2] }],
    ["fractional index", { positions: [0, 0, 0, 0.5, 0, 0, 0, 0.5, 0], indices: [0, 1.5, 2] }],
    ["NaN position (null in JSON)", { positions: [0, 0, NaN, 0.5, 0, 0, 0, 0.5, 0], indices: [0, 1, 2] }],
    ["NaN position as text", { positions: [0, 0, "NaN", 0.5, 0, 0, 0, 0.5, 0], indices: [0, 1, 2] }],
    ["bare NaN (not JSON)", '{"positions":[0,0,NaN,0.5,0,0,0,0.5,0],"indices":[0,1,2]}'],
    ["coordinate outside the unit cube", { positions: [0, 0, 0, 0.7, 0, 0, 0, 0.5, 0], indices: [0, 1, 2] }],
    ["empty geometry", { positions: [], indices: [] }],
    ["vertices but no triangles", { positions: [0, 0, 0, 0.5, 0, 0, 0, 0.5, 0], indices: [] }],
    ["positions not in threes", { positions: [0, 0, 0, 0.5, 0, 0, 0, 0.5], indices: [0, 1, 2] }],
    ["indices not in threes", { positions: [0, 0, 0, 0.5, 0, 0, 0, 0.5, 0], indices: [0, 1, 2, 0] }],
    ["fields missing", { vertices: [0, 0, 0] }],
    ["null", null],
    ["2 MB of garbage (cut by the host)", "garbage ".repeat(250000)],
    ["2 MB of numbers (cut by the host)", `{"positions":[${"0,".repeat(1000000)}0],"indices":[0,1,2]}`],
  ];
  await reset([withMesh(part(0, 1, 0, { id: "mid" }), "2")]);
  await until(page, () => window.__editor.nodes.get("mid").mesh.geometry !== window.__editor.geometry);
  await clickPart([0, 0.7, 0.4]);
  assert.deepEqual(await selectedIds(page), ["mid"]);
  const unchanged = await partState("mid");
  let id = 960;
  for (const [name, answer] of answers) {
    id += 1;
    env.site.meshes.push({
      id: String(id),
      name,
      description: "",
      json: typeof answer === "string" ? answer : JSON.stringify(answer),
    });
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await typeMesh(String(id));
    await until(page, () => document.getElementById("build-status").textContent !== "");
    assert.equal(await status(page), `Mesh ${id} is unavailable.`, name);
    assert.equal(await field(), "2", name);
    assert.deepEqual(await partState("mid"), unchanged, name);
  }
  // Stored in a project, the same answer leaves the Part a cube and says so when it is selected.
  const held = await holdCalls(meshCall(id));
  await reset([withMesh(part(0, 1, 0, { id: "mid" }), String(id))]);
  await held.arrived;
  await clickPart([0, 1, 0.5]);
  await held.release();
  await until(page, () => document.getElementById("build-status").textContent !== "");
  assert.equal(await status(page), `Mesh ${id} is unavailable. Showing the default cube.`);
  assert.deepEqual(await partState("mid"), {
    meshId: String(id),
    awaits: String(id),
    cube: true,
    triangles: 12,
    undo: 0,
  });
  assert.deepEqual(
    problems.console.filter((m) => !/Failed to load resource/.test(m)),
    [],
  );
});

test("stored meshes: one get call per id for a whole project, a new project fetches again", async () => {
  const records = [];
  for (let i = 0; i < 24; i++) records.push(withMesh(part(i - 12, 1, -4, { id: `p${i}` }), i % 3 === 0 ? "17" : "3"));
  records.push(withMesh(part(0, 6, 0, { id: "gone" }), "999"));
  const before = [meshCalls(3), meshCalls(17), meshCalls(999)];
  const held = await holdCalls(meshCall(3));
  const failed = await holdCalls(meshCall(999));
  await reset(records);
  await held.arrived;
  await until(page, () =>
    [...window.__editor.nodes.values()].every((r) => r.meshId !== "17" || r.mesh.geometry !== window.__editor.geometry),
  );
  await tick(page);
  assert.deepEqual(
    await page.evaluate(() => [window.__pendingFrames(), window.__editor.renderer.shadowMap.needsUpdate]),
    [0, false],
  );
  await held.release();
  await until(page, () =>
    [...window.__editor.nodes.values()].every(
      (r) => r.mesh.geometry !== window.__editor.geometry || r.meshId === "999",
    ),
  );
  assert.deepEqual([meshCalls(3) - before[0], meshCalls(17) - before[1]], [1, 1]);
  // An arrival asks for a frame with shadows.
  assert.deepEqual(
    await page.evaluate(() => [window.__pendingFrames(), window.__editor.renderer.shadowMap.needsUpdate]),
    [1, true],
  );
  const shapes = await page.evaluate(() => {
    const byId = {};
    for (const r of window.__editor.nodes.values()) (byId[r.meshId] ??= new Set()).add(r.mesh.geometry);
    return Object.fromEntries(Object.entries(byId).map(([k, v]) => [k, v.size]));
  });
  assert.deepEqual(shapes, { 3: 1, 17: 1, 999: 1 }, "one shared geometry per mesh id");
  // The failed stored mesh is not reported: its Part is not selected.
  await failed.release();
  await failed.answered();
  assert.equal(meshCalls(999), before[2] + 1);
  assert.equal(await status(page), "");
  assert.deepEqual(await partState("gone"), { meshId: "999", awaits: "999", cube: true, triangles: 12, undo: 0 });

  await reset(records.slice(0, 2));
  await until(page, () =>
    [...window.__editor.nodes.values()].every((r) => r.mesh.geometry !== window.__editor.geometry),
  );
  assert.deepEqual([meshCalls(3) - before[0], meshCalls(17) - before[1]], [2, 2], "the cache was emptied");
});

test("late geometries land only where they are still awaited", async () => {
  // A stored mesh that arrives after the Part was given another mesh is not put on it.
  const held = await holdCalls(meshCall(17));
  await reset([withMesh(part(0, 1, 0, { id: "mid" }), "17"), part(3, 1, 0, { id: "right" })]);
  await held.arrived;
  await clickPart([0, 1, 0.5]);
  await typeMesh("3");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 3 applied.");
  await held.release();
  await afterLoad("17");
  assert.deepEqual(await partState("mid"), { meshId: "3", awaits: "3", cube: false, triangles: TRIANGLES[3], undo: 1 });

  // An applied mesh that arrives after the selection moved on is dropped without a word.
  const late = await holdCalls(meshCall(2));
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  await typeMesh("2");
  await late.arrived;
  await clickPart([3, 1, 0.5]);
  assert.deepEqual(await selectedIds(page), ["right"]);
  await late.release();
  await afterLoad("2");
  assert.deepEqual(await partState("mid"), { meshId: "3", awaits: "3", cube: false, triangles: TRIANGLES[3], undo: 1 });
  assert.equal(await status(page), "");
});

test("a geometry that arrives while the project may not be changed is dropped", async () => {
  await reset();
  await clickPart([0, 1, 0.5]);
  const mesh = await holdCalls(meshCall(3));
  await typeMesh("3");
  await mesh.arrived;
  // A sign-in under way (held by the site) stops editing meanwhile.
  const login = env.site.hold((method, url) => method === "POST" && url === "/api/login");
  await clickElement("#studio-login");
  await until(page, () => document.getElementById("studio-login-dialog").open);
  await clickElement('#studio-login-form input[name="username"]');
  await page.keyboard.type("ada");
  await clickElement('#studio-login-form input[name="password"]');
  await page.keyboard.type("not-the-password");
  await page.keyboard.press("Enter");
  await login.arrived;
  await mesh.release();
  await afterLoad("3");
  assert.deepEqual(await partState("mid"), { meshId: "1", awaits: "1", cube: true, triangles: 12, undo: 0 });
  assert.equal(await status(page), "");
  login.release();
  await until(
    page,
    () =>
      document.getElementById("studio-login-message").textContent !== "" &&
      !document.getElementById("studio-login-cancel").disabled,
  );
  await clickElement("#studio-login-cancel");
});

test("Toolbox: search, sequence rule, Apply to selected Part", async () => {
  await reset();
  await clickElement("#studio-toolbox");
  assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open && d.matches(":modal")), true);
  await until(page, () => document.querySelectorAll("#studio-mesh-results li").length > 0);
  assert.equal(await toolboxStatus(), "");
  const all = await resultTexts();
  assert.deepEqual(all.slice(0, 5), [
    ["Cube \u00b7 ID 1", "The built-in block.", "Apply to selected Part"],
    ["Wedge \u00b7 ID 2", "A ramp with a sloped top.", "Apply to selected Part"],
    ["Pyramid \u00b7 ID 3", "Square base and four triangular sides.", "Apply to selected Part"],
    ["Tetrahedron \u00b7 ID 17", null, "Apply to selected Part"],
    ["Hex column \u00b7 ID 123456789012345", "A six-sided pillar.", "Apply to selected Part"],
  ]);

  // Typing and Enter searches again with the trimmed text; a miss says so.
  const searches = [
    ["  pillar ", [["Hex column \u00b7 ID 123456789012345", "A six-sided pillar.", "Apply to selected Part"]], ""],
    ["no such mesh", [], "No meshes found."],
    // Escaped whole: unescaped, these would search for "hex" and "hex column".
    ["hex&q=1", [], "No meshes found."],
    ["hex+column", [], "No meshes found."],
    ["17", [["Tetrahedron \u00b7 ID 17", null, "Apply to selected Part"]], ""],
  ];
  for (const [text, expected, message] of searches) {
    await clickElement('#studio-mesh-search input[name="q"]');
    await page.keyboard.press("Control+A");
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
    await until(
      page,
      (m) =>
        document.getElementById("studio-toolbox-status").textContent === m &&
        (m !== "" || document.querySelectorAll("#studio-mesh-results li").length > 0),
      message,
    );
    assert.deepEqual(await resultTexts(), expected, text);
  }

  // Apply with nothing selected: the dialog stays.
  await clickElement("#studio-mesh-results button");
  assert.equal(await toolboxStatus(), "Select one Part first.");
  assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open), true);
  await clickElement("#toolbox-close");
  assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open), false);

  // Apply to the selected Part fetches afresh, although 17 is cached.
  await clickPart([0, 1, 0.5]);
  await typeMesh("17");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 17 applied.");
  const calls = meshCalls(17);
  await clickElement("#studio-toolbox");
  await until(page, () => document.querySelectorAll("#studio-mesh-results li").length === 1);
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  await clickElement("#studio-mesh-results button");
  assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open), false);
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 17 applied.");
  assert.equal(meshCalls(17), calls + 1);
  assert.deepEqual(await partState("mid"), {
    meshId: "17",
    awaits: "17",
    cube: false,
    triangles: TRIANGLES[17],
    undo: 2,
  });
});

test("Toolbox: late and failed answers", async () => {
  await reset();
  // An older search answered after a newer one started is dropped.
  const slow = await holdCalls(searchCall("wedge"));
  await clickElement("#studio-toolbox");
  await until(page, () => document.querySelectorAll("#studio-mesh-results li").length > 0);
  await clickElement('#studio-mesh-search input[name="q"]');
  await page.keyboard.press("Control+A");
  await page.keyboard.type("wedge");
  await page.keyboard.press("Enter");
  await slow.arrived;
  assert.equal(await toolboxStatus(), "Searching\u2026");
  assert.equal(await page.locator("#studio-mesh-results li").count(), 0, "a search empties the list");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("pyramid");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelectorAll("#studio-mesh-results li").length === 1);
  await slow.release();
  await slow.answered();
  assert.deepEqual(
    (await resultTexts()).map((r) => r[0]),
    ["Pyramid \u00b7 ID 3"],
  );

  // An answer that arrives after the dialog closed adds nothing.
  const held = await holdCalls(searchCall("tangle"));
  await page.keyboard.press("Control+A");
  await page.keyboard.type("tangle");
  await page.keyboard.press("Enter");
  await held.arrived;
  await clickElement("#toolbox-close");
  assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open), false);
  await held.release();
  await held.answered();
  assert.equal(await page.locator("#studio-mesh-results li").count(), 0);

  // Failed searches show a message: the site's own, or ours for what is not an answer.
  const failures = [
    [{ status: 500, contentType: "application/json", body: '{"error":"Search is down."}' }, "Search is down."],
    [{ status: 200, contentType: "application/json", body: "garbage" }, "Couldn't reach the Quarro server."],
    [{ status: 200, contentType: "application/json", body: '{"meshes":"none"}' }, "Couldn't reach the Quarro server."],
    ["no answer", "Couldn't reach the Quarro server."],
  ];
  for (const [answer, message] of failures) {
    const pattern = searchCall();
    const handler = (route) => (answer === "no answer" ? route.abort() : route.fulfill(answer));
    await page.route(pattern, handler);
    try {
      await clickElement("#studio-toolbox");
      await until(page, (m) => document.getElementById("studio-toolbox-status").textContent === m, message);
    } finally {
      await page.unroute(pattern, handler);
    }
    await clickElement("#toolbox-close");
    assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open), false);
  }

  // Closed and opened again at once: the browser tells of that closing (the dialog's close
  // event) only at its next frame, after the new search has started. The new search's
  // answer, failed or found, arrives after that and still shows.
  const reopenings = [
    [{ status: 500, contentType: "application/json", body: '{"error":"Search is down."}' }, "Search is down.", 0],
    [undefined, "", 1], // the site's own answer for "tangle"
  ];
  for (const [answer, message, count] of reopenings) {
    await clickElement("#studio-toolbox");
    await until(page, () => document.getElementById("studio-toolbox-status").textContent !== "Searching\u2026");
    const late = await holdCalls(searchCall("tangle"), answer);
    try {
      await page.evaluate(() => {
        const dialog = document.getElementById("studio-toolbox-dialog");
        window.__closed = new Promise((resolve) => dialog.addEventListener("close", resolve, { once: true }));
        document.getElementById("toolbox-close").click();
        document.getElementById("studio-toolbox").click();
      });
      await late.arrived;
      await page.evaluate(() => window.__closed);
      assert.equal(await page.locator("#studio-toolbox-dialog").evaluate((d) => d.open), true);
      assert.equal(await toolboxStatus(), "Searching\u2026");
    } finally {
      await late.release();
    }
    await until(
      page,
      ([m, n]) =>
        document.getElementById("studio-toolbox-status").textContent === m &&
        document.querySelectorAll("#studio-mesh-results li").length === n,
      [message, count],
    );
    await clickElement("#toolbox-close");
  }

  // Entries that cannot be applied are left out; names are shown as text, never as markup.
  const odd = {
    meshes: [
      { id: 7, name: "Number id" },
      { id: "07", name: "Leading zero" },
      { id: "8", name: "<b>x</b>", description: null },
    ],
  };
  const handler = (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(odd) });
  const searches = searchCall();
  await page.route(searches, handler);
  try {
    await clickElement("#studio-toolbox");
    await until(page, () => document.querySelectorAll("#studio-mesh-results li").length === 1);
  } finally {
    await page.unroute(searches, handler);
  }
  assert.deepEqual(await resultTexts(), [["<b>x</b> \u00b7 ID 8", null, "Apply to selected Part"]]);
  await clickElement("#toolbox-close");
});

test("the 100,000-triangle mesh from the Toolbox, shared by two Parts", async () => {
  await reset();
  await clickPart([-3, 1, 0.5]);
  await clickElement("#studio-toolbox");
  await clickElement('#studio-mesh-search input[name="q"]');
  await page.keyboard.press("Control+A");
  await page.keyboard.type("tangle");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelectorAll("#studio-mesh-results li").length === 1);
  assert.equal((await resultTexts())[0][0], "Tangle \u00b7 ID 4000");
  await clickElement("#studio-mesh-results button");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 4000 applied.", undefined);
  await clickPart([3, 1, 0.5]);
  await typeMesh("4000");
  await until(page, () => document.getElementById("build-status").textContent === "Mesh 4000 applied.");
  const state = await page.evaluate(() => {
    const e = window.__editor;
    const a = e.nodes.get("left").mesh.geometry;
    const b = e.nodes.get("right").mesh.geometry;
    return {
      shared: a === b,
      vertices: a.attributes.position.count,
      indexed: a.index !== null,
      normals: !!a.attributes.normal,
      box: !!a.boundingBox,
    };
  });
  assert.deepEqual(state, { shared: true, vertices: 3 * TRIANGLES[4000], indexed: false, normals: true, box: true });
  assert.equal(meshCalls(4000), 1);
  await tick(page);
  // The picked point on the tangle selects its Part.
  await clickPart([-3, 1, 0]);
  assert.deepEqual(await selectedIds(page), ["left"]);
});
