// How changes reach the parts of the page: the Explorer follows the store's revision, and
// the settings' first load reaches the core as an Apply does.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import { openEditor, tick, load, part, model, until } from "./editor-support.mjs";

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const rowNames = (page) =>
  page.$$eval("#explorer-tree .explorer-row .explorer-name", (all) => all.map((n) => n.textContent));

test("the Explorer rebuilds when the store's revision moves, not when its index objects change", async (t) => {
  const { context, page, problems } = await openEditor(browser, studio.url);
  t.after(() => context.close());
  await load(page, [model("m"), part(0, 0.5, 0, { id: "a", parent: "m", name: "Wall" })]);
  await tick(page);
  assert.deepEqual(await rowNames(page), ["Model", "Wall"]);

  // A renamed record written into the same index objects: with the revision unchanged the
  // rows stand; once it moves, the tree follows although no object was replaced.
  const renamed = (revise) =>
    page.evaluate((bump) => {
      const { store } = window.__editor.core;
      const record = store.nodes.get("a");
      const next = { ...record, name: `Door ${store.revision}` };
      store.nodes.set("a", next);
      const siblings = store.children.get("m");
      siblings[siblings.indexOf(record)] = next;
      if (bump) store.revision += 1;
      window.__editor.refreshSelection();
      return next.name;
    }, revise);
  await renamed(false);
  assert.deepEqual(await rowNames(page), ["Model", "Wall"], "the same revision means the same rows");
  const name = await renamed(true);
  assert.deepEqual(await rowNames(page), ["Model", name]);

  // A new index under the same revision is not a change either: the rows are reused as they are.
  const same = await page.evaluate(() => {
    const { store } = window.__editor.core;
    const row = document.querySelector("#explorer-tree .explorer-row");
    store.children = new Map(store.children);
    window.__editor.refreshSelection();
    return document.querySelector("#explorer-tree .explorer-row") === row;
  });
  assert.equal(same, true);
  assert.deepEqual(problems, { console: [], foreign: [] });
});

test("the settings' first load reaches the core as an Apply does: input under way is dropped", async (t) => {
  let answer;
  const held = new Promise((resolve) => {
    answer = resolve;
  });
  const { context, page, problems } = await openEditor(browser, studio.url, {
    waitForSettings: false,
    prepare: (c) =>
      c.route("**/service/preferences", async (route) => {
        await held;
        await route.continue();
      }),
  });
  t.after(() => context.close());
  await page.locator("#build-viewport").focus();
  await page.keyboard.down("KeyW");
  await tick(page, 1000);
  assert.deepEqual(
    await page.evaluate(() => [...window.__editor.keys]),
    ["KeyW"],
    "walking before the settings arrive",
  );

  answer();
  await until(page, () => !document.getElementById("studio-settings").disabled);
  await until(page, () => window.__editor.keys.size === 0);
  const z = await page.evaluate(() => window.__editor.camera.position.z);
  await tick(page, 1040);
  assert.equal(await page.evaluate(() => window.__editor.camera.position.z), z, "the walk stopped with the load");
  await page.keyboard.up("KeyW");
  assert.deepEqual(problems, { console: [], foreign: [] });
});
