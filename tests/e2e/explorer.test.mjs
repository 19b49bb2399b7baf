// The Explorer in the real page: rows and their attributes, what a render touches, clicks,
// the keyboard, renaming, the add menu, the Parent field and drag and drop with the mouse.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import { openEditor, load, part, model, selectedIds, status, until } from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url, { viewport: { width: 1000, height: 1100 } }));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const named = (record, name) => ({ ...record, name });

// m Tower (Model) ─ a Door (Part)
//                 └ n Floor (Model) ─ b Beam (Part)
// c Crate (Part)  ─ x Lid (Part, inactive) ─ y Hinge (Model, inactive) ─ z Pin (Part, inactive)
// d Shed (Model, empty)
const FIXTURE = [
  named(model("m"), "Tower"),
  part(0, 0.5, -3, { id: "a", parent: "m", name: "Door" }),
  named(model("n", "m"), "Floor"),
  part(2, 0.5, -3, { id: "b", parent: "n", name: "Beam" }),
  part(4, 0.5, -3, { id: "c", name: "Crate" }),
  part(6, 0.5, -3, { id: "x", parent: "c", name: "Lid" }),
  named(model("y", "x"), "Hinge"),
  part(8, 0.5, -3, { id: "z", parent: "y", name: "Pin" }),
  named(model("d"), "Shed"),
];
const ORDER = ["m", "a", "n", "b", "c", "x", "y", "z", "d"];

beforeEach(async () => {
  await page.keyboard.up("Control");
  await page.mouse.up();
  await page.evaluate(() => {
    document.getElementById("explorer-add").open = false;
    document.activeElement?.blur();
  });
  await load(page, FIXTURE);
  await page.evaluate(() => window.__editor.setSelection([]));
  // Expand everything a test may have collapsed.
  await page.evaluate(() => {
    for (const toggle of document.querySelectorAll('#explorer-tree [aria-expanded="false"] > .explorer-toggle'))
      toggle.click();
    document.getElementById("build-status").textContent = "";
  });
});

after(() => {
  assert.deepEqual(problems.console, []);
  assert.deepEqual(problems.foreign, []);
});

const row = (id) => page.locator(`#explorer-tree [data-id="${id}"]`);

async function center(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function clickAt(locator, { modifiers = [], count = 1 } = {}) {
  const p = await center(locator);
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.click(p.x, p.y, { clickCount: count });
  for (const key of modifiers) await page.keyboard.up(key);
}

// The rows as the page shows them.
function rows() {
  return page.evaluate(() =>
    [...document.querySelectorAll("#explorer-tree .explorer-row")].map((r) => ({
      id: r.dataset.id,
      level: r.getAttribute("aria-level"),
      selected: r.getAttribute("aria-selected"),
      tab: r.tabIndex,
    })),
  );
}

// A row by its instance id, any other element by its own id.
const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.dataset?.id || null);
const parentOf = (id) => page.evaluate((i) => window.__editor.nodes.get(i)?.parent, id);
const names = (list) => list.map((r) => r.id);

// Waits for the browser's next `count` rendering updates. Animation frames run only on
// __tick here; an intersection observer reports its first sight after a rendering update.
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

test("rows: one per visible instance, depth-first, with their attributes", async () => {
  const table = await page.evaluate(() =>
    [...document.querySelectorAll("#explorer-tree > *")].map((r) => {
      const [toggle, icon, name] = r.children;
      return [
        r.dataset.id,
        r.className,
        r.getAttribute("role"),
        r.draggable,
        r.getAttribute("aria-level"),
        r.getAttribute("aria-expanded"),
        r.getAttribute("aria-label"),
        getComputedStyle(r).paddingLeft,
        toggle.tagName,
        toggle.className,
        toggle.textContent,
        toggle.getAttribute("aria-label"),
        toggle.tabIndex,
        icon.className,
        icon.getAttribute("aria-hidden"),
        name.className,
        name.textContent,
      ];
    }),
  );
  const T = ["BUTTON", "explorer-toggle"];
  const S = ["SPAN", "explorer-toggle", "", null, -1];
  assert.deepEqual(table, [
    [
      "m",
      "explorer-row",
      "treeitem",
      true,
      "1",
      "true",
      "Tower, Model",
      "6px",
      ...T,
      "▾",
      "Collapse Tower",
      -1,
      "explorer-icon model",
      "true",
      "explorer-name",
      "Tower",
    ],
    [
      "a",
      "explorer-row",
      "treeitem",
      true,
      "2",
      null,
      "Door, Part",
      "19px",
      ...S,
      "explorer-icon part",
      "true",
      "explorer-name",
      "Door",
    ],
    [
      "n",
      "explorer-row",
      "treeitem",
      true,
      "2",
      "true",
      "Floor, Model",
      "19px",
      ...T,
      "▾",
      "Collapse Floor",
      -1,
      "explorer-icon model",
      "true",
      "explorer-name",
      "Floor",
    ],
    [
      "b",
      "explorer-row",
      "treeitem",
      true,
      "3",
      null,
      "Beam, Part",
      "32px",
      ...S,
      "explorer-icon part",
      "true",
      "explorer-name",
      "Beam",
    ],
    [
      "c",
      "explorer-row",
      "treeitem",
      true,
      "1",
      "true",
      "Crate, Part",
      "6px",
      ...T,
      "▾",
      "Collapse Crate",
      -1,
      "explorer-icon part",
      "true",
      "explorer-name",
      "Crate",
    ],
    [
      "x",
      "explorer-row inactive",
      "treeitem",
      true,
      "2",
      "true",
      "Lid, Part, inactive",
      "19px",
      ...T,
      "▾",
      "Collapse Lid",
      -1,
      "explorer-icon part",
      "true",
      "explorer-name",
      "Lid",
    ],
    [
      "y",
      "explorer-row inactive",
      "treeitem",
      true,
      "3",
      "true",
      "Hinge, Model, inactive",
      "32px",
      ...T,
      "▾",
      "Collapse Hinge",
      -1,
      "explorer-icon model",
      "true",
      "explorer-name",
      "Hinge",
    ],
    [
      "z",
      "explorer-row inactive",
      "treeitem",
      true,
      "4",
      null,
      "Pin, Part, inactive",
      "45px",
      ...S,
      "explorer-icon part",
      "true",
      "explorer-name",
      "Pin",
    ],
    [
      "d",
      "explorer-row",
      "treeitem",
      true,
      "1",
      null,
      "Shed, Model",
      "6px",
      ...S,
      "explorer-icon model",
      "true",
      "explorer-name",
      "Shed",
    ],
  ]);
  const inactiveStyle = await row("x").evaluate((r) => [getComputedStyle(r).fontStyle, getComputedStyle(r).opacity]);
  assert.deepEqual(inactiveStyle, ["italic", "0.75"]);
  // One tab stop, on the first row until some row was focused.
  assert.deepEqual(
    (await rows()).map((r) => r.tab),
    [0, -1, -1, -1, -1, -1, -1, -1, -1],
  );

  // A chain 14 deep: 13px a level, no further than the eleventh.
  const chain = [model("l1")];
  for (let i = 2; i <= 14; i++) chain.push(model(`l${i}`, `l${i - 1}`));
  await load(page, chain);
  const padding = await page.evaluate(() =>
    [...document.querySelectorAll("#explorer-tree .explorer-row")].map((r) => getComputedStyle(r).paddingLeft),
  );
  assert.deepEqual(padding, [
    "6px",
    "19px",
    "32px",
    "45px",
    "58px",
    "71px",
    "84px",
    "97px",
    "110px",
    "123px",
    "136px",
    "136px",
    "136px",
    "136px",
  ]);
  // The level goes on counting where the indentation stops.
  assert.deepEqual(
    (await rows()).map((r) => r.level),
    chain.map((_, i) => String(i + 1)),
  );
});

test("an empty project shows the note and no tab stop in the tree", async () => {
  await load(page, []);
  const content = await page.evaluate(() =>
    [...document.getElementById("explorer-tree").children].map((e) => [e.tagName, e.className, e.textContent]),
  );
  assert.deepEqual(content, [["P", "explorer-empty", "No instances yet."]]);
  await page.locator("#explorer-add > summary").focus();
  await page.keyboard.press("Tab");
  assert.equal(
    await page.evaluate(() => document.getElementById("explorer-tree").contains(document.activeElement)),
    false,
  );
  // Instances coming back bring their rows back.
  await load(page, FIXTURE);
  assert.deepEqual(names(await rows()), ORDER);
});

test("a selection change touches two attributes per row; a shape change swaps the rows in at once", async () => {
  await page.evaluate(() => {
    window.__mutations = [];
    const observer = new MutationObserver((list) => {
      for (const m of list) {
        if (m.type === "childList")
          window.__mutations.push(`list ${m.target.id} -${m.removedNodes.length} +${m.addedNodes.length}`);
        else if (m.type === "characterData")
          window.__mutations.push(`text ${m.target.parentElement.closest("[data-id]").dataset.id}`);
        else
          window.__mutations.push(
            `${m.attributeName} ${m.target.dataset.id ?? m.target.closest("[data-id]").dataset.id}`,
          );
      }
    });
    observer.observe(document.getElementById("explorer-tree"), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    window.__mutationObserver = observer;
  });
  const take = () => page.evaluate(() => window.__mutations.splice(0).sort());
  await clickAt(row("b"));
  await clickAt(row("c"), { modifiers: ["Control"] });
  assert.deepEqual(await take(), [
    "aria-selected b",
    "aria-selected c",
    "tabindex b",
    "tabindex b",
    "tabindex c",
    "tabindex m",
  ]);
  const before = await row("a").elementHandle();
  await page.evaluate(() => window.__editor.setSelection(["a", "d"]));
  assert.deepEqual(await take(), ["aria-selected a", "aria-selected b", "aria-selected c", "aria-selected d"]);
  assert.ok(await before.evaluate((e) => e.isConnected), "the rows stay the same elements");

  // Collapsing replaces all rows in one step and keeps the keyboard on the row.
  await clickAt(row("n").locator(".explorer-toggle"));
  assert.deepEqual(await take(), ["list explorer-tree -9 +8"]);
  assert.equal(await focused(), "n");
  // A rename writes the name into the rows it shows in; the rows stay.
  await page.evaluate(() => {
    const e = window.__editor;
    const r = e.nodes.get("m");
    e.changeNodes([r], [{ ...r, name: "Keep" }]);
  });
  assert.deepEqual(await take(), ["aria-label m", "aria-label m", "text m"]);
  assert.equal(await row("m").getAttribute("aria-label"), "Keep, Model");
  assert.equal(await row("m").locator(".explorer-toggle").getAttribute("aria-label"), "Collapse Keep");
  // A change of activity makes the rows again.
  await page.evaluate(() => {
    const e = window.__editor;
    const r = e.nodes.get("d");
    e.changeNodes([r], [{ ...r, parent: "c" }]);
  });
  assert.deepEqual(await take(), ["list explorer-tree -8 +8"]);
  assert.equal(await row("d").getAttribute("aria-label"), "Shed, Model, inactive");
  await page.evaluate(() => window.__mutationObserver.disconnect());
});

test("clicks: select, extend, the sole row again, the toggle, double-click to rename", async () => {
  const steps = [
    ["a", [], ["a"]],
    ["a", [], ["a"]],
    ["c", ["Control"], ["a", "c"]],
    ["a", ["Control"], ["c"]],
    ["c", ["Control"], []],
    ["x", [], ["x"]],
    // Shift with Extend adds the rows from the last clicked one (x) to n.
    ["n", ["Control", "Shift"], ["x", "n", "b", "c"]],
  ];
  for (const [id, modifiers, expected] of steps) {
    await clickAt(row(id), { modifiers });
    assert.deepEqual(await selectedIds(page), expected, `${modifiers.join("+")} click on ${id}`);
    assert.equal(await focused(), id);
    const state = await rows();
    assert.deepEqual(
      state
        .filter((r) => r.selected === "true")
        .map((r) => r.id)
        .sort(),
      [...expected].sort(),
    );
    assert.deepEqual(
      state.filter((r) => r.tab === 0).map((r) => r.id),
      [id],
    );
  }
  // The spacer where a childless row has no toggle is part of the row.
  await clickAt(row("a").locator(".explorer-toggle"));
  assert.deepEqual(await selectedIds(page), ["a"]);
  await clickAt(row("x"));
  await clickAt(row("n"), { modifiers: ["Control"] });
  // The toggle collapses and expands without touching the selection.
  await clickAt(row("m").locator(".explorer-toggle"));
  assert.deepEqual(names(await rows()), ["m", "c", "x", "y", "z", "d"]);
  assert.equal(await row("m").getAttribute("aria-expanded"), "false");
  assert.deepEqual(
    await row("m")
      .locator(".explorer-toggle")
      .evaluate((t) => [t.textContent, t.getAttribute("aria-label")]),
    ["▸", "Expand Tower"],
  );
  assert.deepEqual(await selectedIds(page), ["x", "n"]);
  assert.equal(await focused(), "m");
  await clickAt(row("m").locator(".explorer-toggle"));
  assert.deepEqual(names(await rows()), ORDER);

  // Double-click: the row alone, then the Name field with its text selected.
  await clickAt(row("b"), { count: 2 });
  assert.deepEqual(await selectedIds(page), ["b"]);
  const field = await page.evaluate(() => {
    const f = document.activeElement;
    return [f.id, f.value, f.selectionStart, f.selectionEnd];
  });
  assert.deepEqual(field, ["instance-name", "Beam", 0, 4]);
  // Not with the extend modifier, and not on the toggle.
  await clickAt(row("d"), { modifiers: ["Control"], count: 2 });
  assert.notEqual(await focused(), "instance-name");
  await clickAt(row("c").locator(".explorer-toggle"), { count: 2 });
  assert.notEqual(await focused(), "instance-name");

  // Clicking the sole selected row after the arrows moved away takes the tab stop back too.
  await clickAt(row("a"));
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "n");
  await clickAt(row("a"));
  assert.equal(await focused(), "a");
  assert.deepEqual(
    (await rows()).filter((r) => r.tab === 0).map((r) => r.id),
    ["a"],
  );
});

test("a long tree: rows in view answer presses at once after a rebuild, rows scrolled to show", async () => {
  // 1200 rows: many more than are in view, so that most are far from it.
  const big = [];
  for (let i = 0; i < 600; i++) {
    big.push(named(model(`g${i}`), `Group ${i}`));
    big.push(part(i % 20, 0.5, -3 - Math.floor(i / 20), { id: `q${i}`, parent: `g${i}`, name: `Brick ${i}` }));
  }
  await load(page, big);
  const tree = page.locator("#explorer-tree");
  const box = await tree.boundingBox();
  // The row under a point of the tree, and whether the point hits its toggle.
  const under = (x, y) =>
    page.evaluate(
      ([px, py]) => {
        const hit = document.elementFromPoint(px, py);
        const r = hit?.closest(".explorer-row");
        return r ? { id: r.dataset.id, toggle: hit.classList.contains("explorer-toggle") } : null;
      },
      [x, y],
    );
  // The rows the tree stands for, from its scroll height (two 5px paddings, 28px rows).
  const rowCount = () => page.evaluate(() => (document.getElementById("explorer-tree").scrollHeight - 10) / 28);

  const scrollBy = async (delta) => {
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, delta);
    await until(
      page,
      (d) => {
        const t = document.getElementById("explorer-tree");
        return t.scrollTop >= Math.min(d, t.scrollHeight - t.clientHeight) - 1;
      },
      delta,
    );
    await renderingUpdates(2);
  };
  // Every row in view sits one row height below the last, whether it was near the view when
  // the rows were made or not, and is drawn: a press on its name lands on the name.
  const rowsInView = async () => {
    const seen = [];
    for (let y = box.y + 14; y < box.y + box.height - 14; y += 28) {
      const hit = await under(box.x + box.width - 40, y);
      if (hit !== null) seen.push(hit.id);
    }
    return seen;
  };
  const indexOf = (id) => Number(id.slice(1)) * 2 + (id[0] === "q" ? 1 : 0);
  const firstInView = () =>
    page.evaluate(() => Math.floor((document.getElementById("explorer-tree").scrollTop + 14 - 5) / 28));

  await scrollBy(600 * 28);
  const middle = await rowsInView();
  assert.ok(middle.length >= 10);
  assert.deepEqual(
    middle.map(indexOf),
    middle.map((_, i) => i + indexOf(middle[0])),
    "consecutive rows",
  );
  assert.equal(indexOf(middle[0]), await firstInView());
  // A double-click on a toggle in view: the first press collapses and makes every row
  // afresh, the second finds the new toggle under the pointer and expands again.
  const toggle = await center(row(middle[4]).locator(".explorer-toggle"));
  assert.equal((await under(toggle.x, toggle.y)).toggle, true);
  await page.mouse.click(toggle.x, toggle.y, { clickCount: 2 });
  assert.equal(await row(middle[4]).getAttribute("aria-expanded"), "true", "expanded again");
  assert.equal(await rowCount(), 1200);
  assert.notEqual(await focused(), "instance-name", "no rename");

  await scrollBy(1e6);
  const end = await rowsInView();
  assert.deepEqual(
    end.map(indexOf),
    end.map((_, i) => i + indexOf(end[0])),
    "consecutive rows at the end",
  );
  assert.equal(indexOf(end[0]), await firstInView());
  const lastRow = await center(row("q599").locator(".explorer-name"));
  assert.deepEqual(await under(lastRow.x, lastRow.y), { id: "q599", toggle: false });
  // At the end, a collapse shortens the tree under the view; the rows that then come into
  // view answer a press at once too.
  await clickAt(row("g599").locator(".explorer-toggle"));
  await clickAt(row("g598").locator(".explorer-toggle"));
  assert.equal(await rowCount(), 1198);
  const last = await center(row("g598"));
  assert.deepEqual(await under(last.x, last.y), { id: "g598", toggle: false });
  await clickAt(row("g598"));
  assert.deepEqual(await selectedIds(page), ["g598"]);
});

test("keyboard: arrows move, expand and collapse; Enter and Space select; other keys reach the shortcuts", async () => {
  await clickAt(row("m"));
  const steps = [
    // key, focused row after it, collapsed rows after it
    ["ArrowUp", "m", []],
    ["ArrowDown", "a", []],
    ["ArrowRight", "a", []],
    ["ArrowDown", "n", []],
    ["ArrowRight", "b", []],
    ["ArrowLeft", "n", []],
    ["ArrowLeft", "n", ["n"]],
    ["ArrowLeft", "m", ["n"]],
    ["ArrowLeft", "m", ["m"]],
    ["ArrowLeft", "m", ["m"]],
    ["ArrowDown", "c", ["m"]],
    ["Shift+ArrowUp", "m", ["m"]],
    ["ArrowRight", "m", ["n"]],
    ["ArrowRight", "a", ["n"]],
    ["Control+ArrowDown", "a", ["n"]],
    ["Alt+ArrowDown", "a", ["n"]],
    ["ArrowDown", "n", ["n"]],
    ["ArrowRight", "n", []],
    ["ArrowDown", "b", []],
    ["ArrowDown", "c", []],
    ["ArrowDown", "x", []],
    ["ArrowDown", "y", []],
    ["ArrowDown", "z", []],
    ["ArrowDown", "d", []],
    ["ArrowDown", "d", []],
  ];
  for (const [key, expected, collapsed] of steps) {
    await page.keyboard.press(key);
    assert.equal(await focused(), expected, key);
    const state = await page.evaluate(() =>
      [...document.querySelectorAll('#explorer-tree [aria-expanded="false"]')].map((r) => r.dataset.id),
    );
    assert.deepEqual(state, collapsed, `collapsed after ${key}`);
    assert.deepEqual(
      (await rows()).filter((r) => r.tab === 0).map((r) => r.id),
      [expected],
    );
  }
  assert.deepEqual(await selectedIds(page), ["m"], "moving the focus selects nothing");
  await page.keyboard.press("Enter");
  assert.deepEqual(await selectedIds(page), ["d"]);
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Space");
  assert.deepEqual(await selectedIds(page), ["z"]);
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0, "Space does not scroll the page");

  // Tab comes back to the row that held the focus.
  await page.locator("#explorer-add > summary").focus();
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "z");
  // Delete is not the Explorer's: the studio's shortcut deletes the selection.
  await page.keyboard.press("Delete");
  assert.equal(await status(page), "Selection deleted.");
  assert.deepEqual(names(await rows()), ["m", "a", "n", "b", "c", "x", "y", "d"]);
  assert.equal((await rows()).filter((r) => r.tab === 0).length, 1, "the tab stop moves to a row that is still there");
});

test("rename: F2, the Name field, names refused and accepted", async () => {
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("F2");
  assert.equal(await status(page), "Select one instance to rename.");
  await clickAt(row("a"));
  await clickAt(row("b"), { modifiers: ["Control"] });
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("F2");
  assert.equal(await status(page), "Select one instance to rename.");

  await clickAt(row("a"));
  await page.keyboard.press("F2");
  assert.equal(await focused(), "instance-name");
  await page.keyboard.type("  Front door ");
  await page.keyboard.press("Enter");
  assert.equal(await status(page), "Name updated.");
  assert.equal(await page.evaluate(() => window.__editor.nodes.get("a").name), "Front door");
  assert.equal(await page.locator("#instance-name").inputValue(), "Front door");
  assert.equal(await row("a").getAttribute("aria-label"), "Front door, Part");

  const name = () => page.evaluate(() => window.__editor.nodes.get("a").name);
  const BAD = "Enter a name with 1–80 characters.";
  const long = "x".repeat(90);
  const cases = [
    // typed or pasted text, name afterwards, status afterwards
    ["   ", "Front door", BAD],
    ["bad\tname", "Front door", BAD],
    ["bad\u0007bell", "Front door", BAD],
    // The field turns pasted line breaks into spaces; the ends are trimmed.
    ["two\nlines", "two lines", "Name updated."],
    ["\r\nPasted\n", "Pasted", "Name updated."],
    [long, "x".repeat(80), "Name updated."],
    ["\u200fשלום\u200f", "\u200fשלום\u200f", "Name updated."],
    ["🧱".repeat(40), "🧱".repeat(40), "Name updated."],
  ];
  for (const [text, expected, message] of cases) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await page.keyboard.press("F2");
    await page.keyboard.insertText(text);
    await page.keyboard.press("Enter");
    assert.equal(await name(), expected, JSON.stringify(text));
    assert.equal(await status(page), message, JSON.stringify(text));
    assert.equal(await page.locator("#instance-name").inputValue(), expected, "the field shows the name");
    assert.equal(await row("a").locator(".explorer-name").textContent(), expected);
  }
  // A value past the field's own limit (set by script) is refused just the same.
  await page.locator("#instance-name").evaluate((f) => {
    f.value = "y".repeat(81);
    f.dispatchEvent(new Event("change"));
  });
  assert.equal(await status(page), BAD);
  assert.equal(await name(), "🧱".repeat(40));

  // A render while typing leaves the text alone; another selection shows its own name.
  await page.keyboard.press("F2");
  await page.keyboard.type("Draft");
  await page.evaluate(() => window.__editor.setSelection(["a"]));
  assert.equal(await page.locator("#instance-name").inputValue(), "Draft");
  await page.evaluate(() => window.__editor.setSelection(["b"]));
  assert.equal(await page.locator("#instance-name").inputValue(), "Beam");
  // Committing then renames nobody: the text is the other instance's own name.
  await page.keyboard.press("Enter");
  assert.equal(await name(), "🧱".repeat(40));
  assert.equal(await page.evaluate(() => window.__editor.nodes.get("b").name), "Beam");

  // A press on another row commits the name, and the click still selects that row.
  await clickAt(row("c"));
  await page.keyboard.press("F2");
  await page.keyboard.type("Box");
  await clickAt(row("d"));
  assert.equal(await page.evaluate(() => window.__editor.nodes.get("c").name), "Box");
  assert.deepEqual(await selectedIds(page), ["d"]);
  assert.equal(await focused(), "d");

  // An instance that left the selection while its name was edited keeps its name.
  await clickAt(row("c"));
  await page.keyboard.press("F2");
  await page.keyboard.type("Box");
  await page.evaluate(() => window.__editor.selected.clear());
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => window.__editor.nodes.get("c").name), "Box");
});

test("add menu: where new instances go, closing, the viewport takes the keyboard", async () => {
  const menu = page.locator("#explorer-add");
  const open = () => clickAt(menu.locator("summary"));
  const add = async (type) => {
    await open();
    assert.equal(await menu.getAttribute("open"), "");
    await clickAt(menu.locator(`[data-add-instance="${type}"]`));
    assert.equal(await menu.getAttribute("open"), null);
    assert.equal(await focused(), "build-viewport");
    const [id] = await selectedIds(page);
    return page.evaluate((i) => {
      const r = window.__editor.nodes.get(i);
      return [r.type, r.parent];
    }, id);
  };
  // Nothing selected: the top level.
  assert.deepEqual(await add("Model"), ["Model", null]);
  assert.equal(await status(page), "Model added.");
  // An active Model, collapsed: inside it, and it opens.
  await clickAt(row("m").locator(".explorer-toggle"));
  await clickAt(row("m"));
  assert.deepEqual(await add("Part"), ["Part", "m"]);
  assert.equal(await status(page), "Part added.");
  assert.equal(await row("m").getAttribute("aria-expanded"), "true");
  const [fresh] = await selectedIds(page);
  assert.equal(await row(fresh).getAttribute("aria-level"), "2");
  // An inactive Model, a Part, or two instances: the top level.
  for (const selection of [["y"], ["c"], ["m", "d"]]) {
    await page.evaluate((ids) => window.__editor.setSelection(ids), selection);
    assert.deepEqual(await add("Model"), ["Model", null], selection.join());
  }
  // Any click outside closes the menu.
  for (const outside of [
    page.locator("#explorer-title"),
    page.locator("#build-properties-title"),
    page.locator("#build-viewport"),
  ]) {
    await open();
    const box = await outside.boundingBox();
    await page.mouse.click(box.x + 4, box.y + box.height - 4);
    assert.equal(await menu.getAttribute("open"), null);
  }
});

test("Parent field: choices, choosing with the keyboard, the inactive note", async () => {
  const options = () =>
    page.locator("#instance-parent").evaluate((s) => [...s.options].map((o) => [o.value, o.textContent]));
  await clickAt(row("n"));
  assert.equal(await page.locator("#instance-fields").isVisible(), true);
  assert.deepEqual(await options(), [
    ["", "(Top level)"],
    ["m", "Tower · Model"],
    ["a", "Door · Part"],
    ["c", "Crate · Part"],
    ["x", "Lid · Part"],
    ["y", "Hinge · Model"],
    ["z", "Pin · Part"],
    ["d", "Shed · Model"],
  ]);
  assert.equal(await page.locator("#instance-parent").inputValue(), "m");
  await clickAt(row("c"));
  assert.deepEqual(
    (await options()).map((o) => o[0]),
    ["", "m", "a", "n", "b", "d"],
  );
  assert.equal(await page.locator("#instance-parent").inputValue(), "");
  assert.equal(await page.locator("#instance-inactive").isVisible(), false);

  // The keyboard changes a closed select: b goes from Floor to the next entry, Crate, a Part.
  await clickAt(row("b"));
  await page.locator("#instance-parent").focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await parentOf("b"), "c");
  assert.equal(await status(page), "Inactive under this parent.");
  assert.equal(await page.locator("#instance-parent").inputValue(), "c");
  assert.equal(await page.locator("#instance-inactive").textContent(), "Inactive. A Part cannot have children.");
  assert.equal(await row("b").getAttribute("aria-level"), "2");
  // Up to the top level, then into a collapsed Model, which opens.
  await clickAt(row("m").locator(".explorer-toggle"));
  await page.locator("#instance-parent").focus();
  await page.keyboard.press("Home");
  assert.equal(await parentOf("b"), null);
  assert.equal(await page.locator("#instance-inactive").isVisible(), false);
  await page.keyboard.press("ArrowDown");
  assert.equal(await parentOf("b"), "m");
  assert.equal(await status(page), "Parent updated.");
  assert.equal(await row("m").getAttribute("aria-expanded"), "true");
  await page.keyboard.press("End");
  assert.equal(await parentOf("b"), "d");
  assert.equal(await row("b").getAttribute("aria-level"), "2");

  const notes = [
    ["x", true, "Inactive. A Part cannot have children."],
    ["y", true, "Inactive. A Part cannot have children."],
    ["z", true, "Inactive because its parent is inactive."],
    ["a", false, null],
  ];
  for (const [id, shown, text] of notes) {
    await clickAt(row(id));
    assert.equal(await page.locator("#instance-inactive").isVisible(), shown, id);
    if (shown) assert.equal(await page.locator("#instance-inactive").textContent(), text, id);
  }
  await clickAt(row("z"), { modifiers: ["Control"] });
  assert.equal(await page.locator("#instance-fields").isVisible(), false);
  assert.equal(await page.locator("#instance-inactive").isVisible(), false);
});

test("Parent field in a project of more than 500 records: the whole list comes when the select is used", async () => {
  const many = [named(model("top"), "Top")];
  for (let i = 0; i < 520; i++) many.push(named(model(`g${i}`, i % 2 ? "top" : null), `Group ${i}`));
  await load(page, many);
  const parentField = page.locator("#instance-parent");
  const count = () => parentField.evaluate((s) => s.options.length);
  await clickAt(row("g1"));
  assert.deepEqual(await parentField.evaluate((s) => [...s.options].map((o) => o.textContent)), [
    "(Top level)",
    "Top · Model",
  ]);
  assert.equal(await parentField.inputValue(), "top");
  await parentField.focus();
  assert.equal(await count(), 521);
  assert.equal(await parentField.inputValue(), "top");
  await page.keyboard.press("Home");
  assert.equal(await parentOf("g1"), null);
  assert.equal(await count(), 521, "the list stays while the same instance is selected");
  await page.keyboard.press("ArrowDown");
  assert.equal(await parentOf("g1"), "top");
  await page.evaluate(() => window.__editor.setSelection(["g0"]));
  assert.equal(await count(), 1);
  assert.equal(await parentField.inputValue(), "");
});

// Presses on `from`, moves far enough to start a drag (the drop zone then appears and the
// tree shrinks), then moves to `to()` and answers the drop state there before releasing.
async function drag(from, to, { release = true, between } = {}) {
  const start = await center(from);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 6, start.y + 4);
  await page.mouse.move(start.x + 10, start.y + 6);
  if (between) await between();
  const target = await to();
  await page.mouse.move(target.x, target.y - 2);
  await page.mouse.move(target.x, target.y);
  const state = await page.evaluate(() => ({
    zone: !document.getElementById("explorer-root").hidden,
    targets: [...document.querySelectorAll(".drop-target")].map((e) => e.dataset.id ?? e.id),
    inactive: [...document.querySelectorAll(".drop-inactive")].map((e) => e.dataset.id ?? e.id),
  }));
  if (release) await page.mouse.up();
  return state;
}

const at = (locator) => () => center(locator);

async function afterDrop() {
  return page.evaluate(() => ({
    zone: !document.getElementById("explorer-root").hidden,
    marks: document.querySelectorAll(".drop-target, .drop-inactive").length,
  }));
}

test("drag and drop with the mouse: targets, highlights, what moves", async () => {
  const events = [];
  await page.exposeFunction("__dragEvent", (type) => events.push(type));
  await page.evaluate(() => {
    for (const type of ["dragstart", "dragover", "drop", "dragend"])
      document.addEventListener(type, () => window.__dragEvent(type), true);
  });

  // An unselected row moves alone, onto an active Model.
  await clickAt(row("c"));
  let state = await drag(row("a"), at(row("d")));
  assert.deepEqual(state, { zone: true, targets: ["d"], inactive: [] });
  for (const type of ["dragstart", "dragover", "drop"])
    assert.ok(events.includes(type), `real mouse moves fire ${type}`);
  assert.equal(await parentOf("a"), "d");
  assert.equal(await parentOf("c"), null, "the selection stays where it was");
  assert.equal(await status(page), "Parent updated.");
  await until(page, () => document.getElementById("explorer-root").hidden);
  assert.deepEqual(await afterDrop(), { zone: false, marks: 0 });

  // A selected row brings the whole selection; onto a Part the outline turns rose.
  await clickAt(row("b"));
  await clickAt(row("a"), { modifiers: ["Control"] });
  state = await drag(row("b"), at(row("c")));
  assert.deepEqual(state, { zone: true, targets: ["c"], inactive: ["c"] });
  assert.deepEqual([await parentOf("a"), await parentOf("b")], ["c", "c"]);
  assert.equal(await status(page), "Inactive under this parent.");
  await until(page, () => document.getElementById("explorer-root").hidden);

  // Onto the drop zone, and onto the empty part of the tree: the top level.
  await clickAt(row("a"));
  state = await drag(row("a"), at(page.locator("#explorer-root")));
  assert.deepEqual(state, { zone: true, targets: ["explorer-root"], inactive: [] });
  assert.equal(await parentOf("a"), null);
  await until(page, () => document.getElementById("explorer-root").hidden);
  state = await drag(row("b"), async () => {
    const box = await page.locator("#explorer-tree").boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height - 6 };
  });
  assert.deepEqual(state, { zone: true, targets: ["explorer-root"], inactive: [] });
  assert.equal(await parentOf("b"), null);
  await until(page, () => document.getElementById("explorer-root").hidden);
});

test("drag and drop: places refused, an inactive Model, the toggle, drags from outside, a project replaced meanwhile", async () => {
  // Over its own descendant nothing is offered, and releasing there changes nothing.
  let state = await drag(row("m"), at(row("b")));
  assert.deepEqual(state, { zone: true, targets: [], inactive: [] });
  state = await drag(row("m"), at(row("m")));
  assert.deepEqual(state, { zone: true, targets: [], inactive: [] });
  assert.equal(await parentOf("b"), "n");
  assert.equal(await parentOf("m"), null);
  await until(page, () => document.getElementById("explorer-root").hidden);

  // Hovering an inactive Model: rose; an active one: mint only.
  state = await drag(row("d"), at(row("y")), { release: false });
  assert.deepEqual(state, { zone: true, targets: ["y"], inactive: ["y"] });
  const over = await center(row("n"));
  await page.mouse.move(over.x, over.y);
  await page.mouse.move(over.x + 1, over.y);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll(".drop-target, .drop-inactive")].map((e) => e.className)),
    ["explorer-row drop-target"],
  );
  // Leaving the tree for the viewport takes the highlight away; a release there moves nothing.
  const canvas = await center(page.locator("#build-viewport"));
  await page.mouse.move(canvas.x, canvas.y);
  await page.mouse.move(canvas.x + 5, canvas.y);
  assert.equal(await page.evaluate(() => document.querySelectorAll(".drop-target").length), 0);
  await page.mouse.up();
  await until(page, () => document.getElementById("explorer-root").hidden);
  assert.equal(await parentOf("d"), null);

  // A press on the toggle starts no drag.
  state = await drag(row("m").locator(".explorer-toggle"), at(row("d")));
  assert.deepEqual(state, { zone: false, targets: [], inactive: [] });
  assert.equal(await parentOf("m"), null);

  // Text and files dragged in from elsewhere are not the Explorer's.
  const editsBefore = await page.evaluate(() => window.__editor.editCount);
  for (const kind of ["text", "file"]) {
    const data = await page.evaluateHandle((k) => {
      const transfer = new DataTransfer();
      if (k === "text") transfer.setData("text/plain", "Tower");
      else transfer.items.add(new File(["x"], "notes.txt", { type: "text/plain" }));
      return transfer;
    }, kind);
    for (const type of ["dragenter", "dragover"]) await row("d").dispatchEvent(type, { dataTransfer: data });
    assert.equal(await page.evaluate(() => document.querySelectorAll(".drop-target").length), 0, kind);
    if (kind === "text") await row("d").dispatchEvent("drop", { dataTransfer: data });
  }
  assert.equal(await page.evaluate(() => window.__editor.editCount), editsBefore);

  // The project is replaced while a row is dragged: the drop moves nothing and the drag ends cleanly.
  state = await drag(row("a"), at(row("q")), {
    between: () => load(page, [model("q"), part(0, 0.5, -3, { id: "r", name: "Other" })]),
  });
  assert.deepEqual(state, { zone: true, targets: ["q"], inactive: [] });
  assert.equal(await parentOf("r"), null);
  assert.equal(await parentOf("q"), null);
  await until(page, () => document.getElementById("explorer-root").hidden);
  assert.deepEqual(await afterDrop(), { zone: false, marks: 0 });
  // A later drag in the new project works.
  await drag(row("r"), at(row("q")));
  assert.equal(await parentOf("r"), "q");
});
