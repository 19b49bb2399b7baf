// Menus and dialogs by keyboard alone: the File menu and the Explorer's add menu follow
// the menu button pattern; every dialog opens on its first field (or first button).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, removeDir, saveArtifact, startStudio } from "./harness.mjs";

let studio;
let browser;
before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await studio?.stop();
  if (studio) removeDir(studio.dataDir);
});

async function studioPage(t, viewport = { width: 900, height: 600 }) {
  const { page, context } = await openPage(browser, studio.url, { viewport });
  t.after(async () => {
    if (t.passed === false) saveArtifact(`menus-keyboard-${t.name.replace(/\W+/g, "-")}.png`, await page.screenshot());
    await context.close();
  });
  await page.waitForSelector("#studio-settings:not([disabled])");
  return page;
}

// The focused element, named as a user would see it.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return (
      el.id ||
      el.getAttribute("name") ||
      el.dataset.addInstance ||
      el.getAttribute("aria-label") ||
      el.tagName.toLowerCase()
    );
  });
const isOpen = (page, id) => page.evaluate((menu) => document.getElementById(menu).open, id);

// The File summary is the page's first stop for Tab.
async function tabToFile(page) {
  await page.keyboard.press("Tab");
  assert.equal(await onFileSummary(page), true);
}
const onFileSummary = (page) =>
  page.evaluate(() => document.activeElement === document.querySelector("#build-file-menu > summary"));

const FILE_ITEMS = [
  "build-new",
  "build-save",
  "build-save-as",
  "build-open",
  "build-load",
  "build-import",
  "build-export",
];

describe("File menu", () => {
  test("keys that open it land on the first or last item; arrows, Home and End move and wrap", async (t) => {
    const page = await studioPage(t);
    await tabToFile(page);
    for (const [key, first] of [
      ["Enter", "build-new"],
      ["Space", "build-new"],
      ["ArrowDown", "build-new"],
      ["ArrowUp", "build-export"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await isOpen(page, "build-file-menu"), true, key);
      assert.equal(await focused(page), first, key);
      await page.keyboard.press("Escape");
      assert.equal(await isOpen(page, "build-file-menu"), false);
      assert.equal(await onFileSummary(page), true, "focus back on the summary");
    }

    await page.keyboard.press("ArrowDown");
    const seen = [await focused(page)];
    for (let i = 0; i < FILE_ITEMS.length; i++) {
      await page.keyboard.press("ArrowDown");
      seen.push(await focused(page));
    }
    assert.deepEqual(seen, [...FILE_ITEMS, "build-new"]);
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), "build-export");
    await page.keyboard.press("Home");
    assert.equal(await focused(page), "build-new");
    await page.keyboard.press("End");
    assert.equal(await focused(page), "build-export");
    // Arrow keys in the menu leave the camera alone.
    assert.deepEqual(await page.evaluate(() => document.getElementById("build-status").textContent), "");
  });

  test("Enter on an open summary closes it; Tab from the summary or an item closes and moves on", async (t) => {
    const page = await studioPage(t);
    const inTools = () => page.evaluate(() => document.activeElement.closest(".build-tools") !== null);
    // Opened by the mouse, focus is on the summary.
    await page.click("#build-file-menu > summary");
    await page.keyboard.press("Enter");
    assert.equal(await isOpen(page, "build-file-menu"), false);

    await page.click("#build-file-menu > summary");
    await page.keyboard.press("Tab");
    assert.equal(await isOpen(page, "build-file-menu"), false);
    // The next control after the menu (the hidden file input is skipped): the Tools group.
    assert.equal(await inTools(), true);

    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "build-save");
    await page.keyboard.press("Tab");
    assert.equal(await isOpen(page, "build-file-menu"), false);
    assert.equal(await inTools(), true);
  });

  test("a choice by keyboard runs it; focus stays where the keyboard can go on", async (t) => {
    const page = await studioPage(t);
    // "Open Game…" without an account opens the login dialog on its first field.
    await tabToFile(page);
    await page.keyboard.press("Enter");
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "build-open");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#studio-login-dialog[open]");
    assert.equal(await focused(page), "username");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("studio-login-dialog").open);
    if (await isOpen(page, "build-file-menu")) await page.keyboard.press("Escape");

    // A choice that closes the menu and takes focus nowhere (Import, whose file chooser
    // stays shut) leaves it on the summary rather than on the page body.
    await page.evaluate(() => document.activeElement?.blur());
    await page.focus("#build-file-menu > summary");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), "build-import");
    // The system's file chooser is outside the page: it is left closed.
    await page.evaluate(() => {
      document.getElementById("build-file-input").click = () => {};
    });
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("build-file-menu").open);
    assert.equal(await onFileSummary(page), true);
  });

  test("the mouse still opens and closes it; a click outside closes it", async (t) => {
    const page = await studioPage(t);
    await page.click("#build-file-menu > summary");
    assert.equal(await isOpen(page, "build-file-menu"), true);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "build-new");
    await page.mouse.click(5, 300);
    assert.equal(await isOpen(page, "build-file-menu"), false);
  });

  test("in a narrow window the open menu moves inside it", async (t) => {
    const page = await studioPage(t, { width: 340, height: 230 });
    await page.click("#build-file-menu > summary");
    const box = await page.locator("#build-file-menu .menu-panel").boundingBox();
    assert.ok(box.x >= 4 && box.x + box.width <= 340 - 4 + 0.5, JSON.stringify(box));
    // All items are reachable by keyboard there too.
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), "build-export");
  });
});

test('Explorer add menu by keyboard: opens on "Part", Enter adds, Escape returns to "+"', async (t) => {
  const page = await studioPage(t);
  const rows = () => page.locator(".explorer-row").count();
  const before = await rows();
  await page.focus("#explorer-add > summary");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "Part");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "Model");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "Part");
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page, "explorer-add"), false);
  assert.equal(await focused(page), "Add instance");

  await page.keyboard.press("Enter");
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll(".explorer-row").length === n + 1, before);
  assert.equal(await isOpen(page, "explorer-add"), false);
});

test("dialogs open on their first field, or their first button without one", async (t) => {
  const page = await studioPage(t);
  await page.click("#studio-settings");
  await page.waitForSelector("#studio-settings-dialog[open]");
  assert.equal(await focused(page), "mouse");
  // Tab walks the fields, never the scrolling body.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("settings-body")), false);
  await page.keyboard.press("Escape");

  await page.click("#studio-toolbox");
  await page.waitForSelector("#studio-toolbox-dialog[open]");
  assert.equal(await focused(page), "q");
  await page.keyboard.press("Escape");

  await page.click("#studio-login");
  await page.waitForSelector("#studio-login-dialog[open]");
  assert.equal(await focused(page), "username");
  await page.keyboard.press("Escape");

  // Opened from the page's own code: the field comes first, then a dialog with no field
  // lands on its first shown button ("Load more" is hidden).
  assert.deepEqual(
    await page.evaluate(async () => {
      const seen = [];
      for (const id of ["studio-game-name", "studio-game-picker"]) {
        document.getElementById(id).showModal();
        await new Promise((r) => setTimeout(r, 0));
        const el = document.activeElement;
        seen.push(el.id || el.name);
        document.getElementById(id).close();
      }
      return seen;
    }),
    ["name", "game-picker-close"],
  );
});
