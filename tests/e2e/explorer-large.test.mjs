// The Explorer of a Game at the limits, 16386 instances (8193 Models in chains of three,
// each holding one Part): few row elements wherever the view is, and the wheel, the
// keyboard, renaming, a selection made in the viewport and drag and drop at the far end.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import { openEditor, load, pose, screenOf, selectedIds, status, until } from "./editor-support.mjs";

const MODELS = 8193;
const ROWS = 2 * MODELS;
// More than fill the tree's view, far fewer than the rows it stands for.
const MOST_ELEMENTS = 100;

let studio;
let browser;
let page;
let problems;
let box;

// Row 2i is Model mi, row 2i + 1 its Part pi. Model mi starts a chain when i is a multiple
// of three and lies in m(i-1) otherwise; its Part sits at x = i mod 91 - 45, z = -(i div 91).
function fixture() {
  const data = [];
  for (let i = 0; i < MODELS; i++) {
    data.push({ id: `m${i}`, type: "Model", name: `Model ${i}`, parent: i % 3 ? `m${i - 1}` : null });
    data.push({
      id: `p${i}`,
      type: "Part",
      name: `Part ${i}`,
      parent: `m${i}`,
      meshId: "1",
      block: [(i % 91) - 45, 0.5, -Math.floor(i / 91), 1, 1, 1, 0, 0, 0, 1, 200, 200, 200, 0],
    });
  }
  return data;
}
const indexOf = (id) => Number(id.slice(1)) * 2 + (id[0] === "p" ? 1 : 0);

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url, { viewport: { width: 1000, height: 1100 } }));
  await load(page, fixture());
  box = await page.locator("#explorer-tree").boundingBox();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

beforeEach(async () => {
  await page.mouse.up();
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.__editor.setSelection([]);
  });
  await scrollTo(0);
});

after(() => {
  assert.deepEqual(problems.console, []);
  assert.deepEqual(problems.foreign, []);
});

const row = (id) => page.locator(`#explorer-tree [data-id="${id}"]`);

// Waits for the browser's next `count` rendering updates (animation frames run only on
// __tick here; an intersection observer reports after a rendering update).
function renderingUpdates(count) {
  return page.evaluate(async (n) => {
    for (let i = 0; i < n; i++)
      await new Promise((done) => {
        const observer = new IntersectionObserver(() => {
          observer.disconnect();
          done();
        });
        observer.observe(document.body);
      });
  }, count);
}

function tree() {
  return page.evaluate(() => {
    const t = document.getElementById("explorer-tree");
    return {
      top: t.scrollTop,
      end: t.scrollHeight - t.clientHeight,
      height: t.scrollHeight,
      elements: t.querySelectorAll(".explorer-row").length,
      tabStops: t.querySelectorAll('.explorer-row[tabindex="0"]').length,
    };
  });
}

// Turns the wheel over the tree until its view starts at `top` (or its end).
async function wheelTo(top) {
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const now = (await tree()).top;
  await page.mouse.wheel(0, top - now);
  await until(
    page,
    (d) => {
      const t = document.getElementById("explorer-tree");
      return Math.abs(t.scrollTop - Math.max(Math.min(d, t.scrollHeight - t.clientHeight), 0)) <= 1;
    },
    top,
  );
  await renderingUpdates(2);
}

// The same by setting the scroll offset, as the browser's own scrolling does.
async function scrollTo(top) {
  await page.evaluate((t) => {
    document.getElementById("explorer-tree").scrollTop = t;
  }, top);
  await renderingUpdates(2);
}

// The rows under the points of the tree's view, one a row height apart: what the user sees.
function rowsInView() {
  return page.evaluate(
    ([x, top, bottom]) => {
      const seen = [];
      for (let y = top + 14; y < bottom - 14; y += 28) {
        const r = document.elementFromPoint(x, y)?.closest(".explorer-row");
        if (r) seen.push(r.dataset.id);
      }
      return seen;
    },
    [box.x + box.width - 40, box.y, box.y + box.height],
  );
}

function assertConsecutive(ids, what) {
  assert.ok(ids.length >= 10, `${what}: ${ids.length} rows seen`);
  assert.deepEqual(
    ids.map(indexOf),
    ids.map((_, i) => i + indexOf(ids[0])),
    `${what}: consecutive rows`,
  );
}

// Whether the row is wholly inside the tree's view.
async function inView(id) {
  const r = await row(id).boundingBox();
  return r !== null && r.y >= box.y - 0.5 && r.y + r.height <= box.y + box.height + 0.5;
}

// The last row: drawn where a press on its name lands, at the bottom of the view.
async function lastRowAtEnd() {
  const name = await row("p8192").locator(".explorer-name").boundingBox();
  const hit = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y)?.closest(".explorer-row")?.dataset.id,
    [name.x + name.width / 2, name.y + name.height / 2],
  );
  assert.equal(hit, "p8192");
  const last = await row("p8192").boundingBox();
  const view = await page.locator("#explorer-tree").boundingBox();
  assert.ok(Math.abs(last.y + last.height + 5 - (view.y + view.height)) <= 1, "at the bottom of the view");
}

// A row by its instance id, any other element by its own id.
const focused = () =>
  page.evaluate(() => {
    const f = document.activeElement;
    return f?.classList.contains("explorer-row") ? f.dataset.id : f?.id || null;
  });

test("16386 instances: few row elements wherever the wheel takes the view, each row drawn where it belongs", async () => {
  const start = await tree();
  assert.equal(start.height, 10 + ROWS * 28, "the full height of every row");
  assert.ok(start.elements <= MOST_ELEMENTS, `${start.elements} row elements`);
  assertConsecutive(await rowsInView(), "top");
  assert.equal((await rowsInView())[0], "m0");

  for (const top of [200000, 1e7, 123456]) {
    await wheelTo(top);
    const state = await tree();
    assert.ok(state.elements <= MOST_ELEMENTS, `${state.elements} row elements at ${top}`);
    const seen = await rowsInView();
    assertConsecutive(seen, `at ${top}`);
    assert.equal(indexOf(seen[0]), Math.floor((state.top + 14 - 5) / 28), `the first row seen at ${top}`);
  }
  await wheelTo(1e7);
  await lastRowAtEnd();
  // Levels and places among siblings, for screen readers, on the rows drawn there.
  const attributes = await page.evaluate(() =>
    [...document.querySelectorAll("#explorer-tree .explorer-row")]
      .slice(-6)
      .map((r) => [
        r.dataset.id,
        r.getAttribute("aria-level"),
        r.getAttribute("aria-posinset"),
        r.getAttribute("aria-setsize"),
      ]),
  );
  assert.deepEqual(attributes, [
    ["m8190", "1", "2731", "2731"],
    ["p8190", "2", "1", "2"],
    ["m8191", "2", "2", "2"],
    ["p8191", "3", "1", "2"],
    ["m8192", "3", "2", "2"],
    ["p8192", "4", "1", "1"],
  ]);
});

test("16386 instances, the keyboard: End scrolls to the end, the focus and the one tab stop stay, arrows bring rows in", async () => {
  await row("m0").click();
  assert.equal(await focused(), "m0");
  await page.keyboard.press("End");
  await until(page, () => {
    const t = document.getElementById("explorer-tree");
    return t.scrollTop >= t.scrollHeight - t.clientHeight - 1;
  });
  await renderingUpdates(2);
  assertConsecutive(await rowsInView(), "at the end");
  await lastRowAtEnd();
  assert.equal(await focused(), "m0", "the focused row keeps the keyboard far out of view");
  assert.equal((await tree()).tabStops, 1);

  // Out of the tree, a turn of the wheel there, and back: the tab stop is still there and
  // comes into view.
  await page.keyboard.press("Tab");
  assert.notEqual(await focused(), "m0");
  await wheelTo((await tree()).end - 3000);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "m0");
  await renderingUpdates(2);
  assert.ok(await inView("m0"));

  // Past the rows drawn beyond the view's edge, one row at a time.
  for (let i = 1; i <= 60; i++) {
    await page.keyboard.press("ArrowDown");
    const id = await focused();
    assert.equal(indexOf(id), i, `ArrowDown ${i}`);
    assert.ok(await inView(id), `row ${id} in view`);
  }
  await renderingUpdates(2);
  const state = await tree();
  assert.ok(state.elements <= MOST_ELEMENTS, `${state.elements} row elements`);
  assert.equal(state.tabStops, 1);
  await page.keyboard.press("Enter");
  assert.deepEqual(await selectedIds(page), ["m30"]);

  // A row focused from outside the tree's own handlers (as a screen reader may do) keeps
  // the keyboard when the wheel takes the view far away, and the arrows go on from it.
  await row("p31").focus();
  await wheelTo(1e7);
  assert.equal(await focused(), "p31");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "m32");
});

test("16386 instances: the last row renamed by a double-click at the end", async () => {
  await wheelTo(1e7);
  const name = await row("p8192").locator(".explorer-name").boundingBox();
  await page.mouse.dblclick(name.x + name.width / 2, name.y + name.height / 2);
  assert.deepEqual(await selectedIds(page), ["p8192"]);
  assert.deepEqual(
    await page.evaluate(() => {
      const f = document.activeElement;
      return [f.id, f.value, f.selectionStart, f.selectionEnd];
    }),
    ["instance-name", "Part 8192", 0, 9],
  );
  await page.keyboard.type("Last brick");
  await page.keyboard.press("Enter");
  assert.equal(await status(page), "Name updated.");
  assert.equal(await row("p8192").getAttribute("aria-label"), "Last brick, Part");
  const state = await tree();
  assert.equal(state.top, state.end, "the view stays at the end");
  assert.ok(await inView("p8192"));

  // Renamed again in the Name field while its row is far out of view (the tab stop moved
  // up a row, so it does not keep the row drawn): the row shows the name when it comes back.
  await row("p8192").focus();
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "m8192");
  await wheelTo(0);
  await page.locator("#instance-name").fill("Final brick");
  await page.locator("#instance-name").press("Enter");
  assert.equal(await status(page), "Name updated.");
  assert.equal(await row("p8192").count(), 0);
  await wheelTo(1e7);
  assert.equal(await row("p8192").getAttribute("aria-label"), "Final brick, Part");
  assert.equal(await row("p8192").locator(".explorer-name").textContent(), "Final brick");
});

test("16386 instances: a Shift+click range whose first row left the tree's elements long ago", async () => {
  const clickName = async (id, modifiers = []) => {
    const name = await row(id).locator(".explorer-name").boundingBox();
    for (const key of modifiers) await page.keyboard.down(key);
    await page.mouse.click(name.x + name.width / 2, name.y + name.height / 2);
    for (const key of modifiers) await page.keyboard.up(key);
  };
  await clickName("m1");
  // The focus and the tab stop move on to the next row, so nothing keeps m1's element.
  await page.keyboard.press("ArrowDown");
  await wheelTo(1e7);
  assert.equal(await row("m1").count(), 0, "the anchor's row is no element any more");
  await clickName("m8191", ["Shift"]);
  const ids = await selectedIds(page);
  // Rows 2 (m1) to 16382 (m8191), both included.
  assert.equal(ids.length, 16381);
  assert.deepEqual(
    [ids.includes("m1"), ids.includes("m8191"), ids.includes("m0"), ids.includes("p8191")],
    [true, true, false, false],
  );
  assert.equal(await row("m8191").getAttribute("aria-selected"), "true");
  assert.equal(await row("p8191").getAttribute("aria-selected"), "false");
  await wheelTo(0);
  assert.deepEqual(await Promise.all(["m0", "p0", "m1", "p1"].map((id) => row(id).getAttribute("aria-selected"))), [
    "false",
    "false",
    "true",
    "true",
  ]);
});

test("16386 instances: a Part selected in the viewport brings its row into view, unless it is in view", async () => {
  // The last Parts stand at z = -90, x = -44 (8191) and -43 (8192), the farthest row of
  // Parts: seen from beyond it, nothing stands in front of them.
  await pose(page, [-43, 3, -96], Math.PI, -0.4);
  const click = async (at, modifiers = []) => {
    const p = await screenOf(page, at);
    for (const key of modifiers) await page.keyboard.down(key);
    await page.mouse.click(p.x, p.y);
    for (const key of modifiers) await page.keyboard.up(key);
  };
  await click([-43, 0.5, -90.5]);
  assert.deepEqual(await selectedIds(page), ["p8192"]);
  await renderingUpdates(2);
  assert.ok(await inView("p8192"), "scrolled to the selected row");
  assert.equal(await row("p8192").getAttribute("aria-selected"), "true");
  const top = (await tree()).top;
  assert.ok(top > 400000, `view at ${top}`);

  await click([-44, 0.5, -90.5], ["Control"]);
  assert.deepEqual(await selectedIds(page), ["p8192", "p8191"]);
  assert.equal((await tree()).top, top, "a row in view: no scrolling");
});

test("16386 instances: the first row dragged onto the last Model, the tree scrolled under the drag", async () => {
  const from = await row("m0").boundingBox();
  const start = { x: from.x + 60, y: from.y + from.height / 2 };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 6, start.y + 4);
  await page.mouse.move(start.x + 10, start.y + 6);
  // What the browser's scrolling at the tree's edges does during a drag.
  await scrollTo(1e7);
  const to = await row("m8192").boundingBox();
  await page.mouse.move(to.x + 60, to.y + to.height / 2 - 2);
  await page.mouse.move(to.x + 60, to.y + to.height / 2);
  assert.equal(await row("m8192").getAttribute("class"), "explorer-row drop-target");
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.__editor.nodes.get("m0").parent), "m8192");
  await renderingUpdates(2);
  const state = await tree();
  assert.equal(state.height, 10 + ROWS * 28);
  assert.ok(state.elements <= MOST_ELEMENTS, `${state.elements} row elements`);
  assert.equal(await row("m0").getAttribute("aria-level"), "4");
  assert.ok(await inView("m0"), "the moved row is at the end, in view");
});
