// The module that the page loads after its first frame (the Properties panel's fields),
// driven as a user does, with the page's own animation frames and no test entry: it loads by
// itself once the first frame is drawn, and a selection made before it has arrived shows in
// the panel once it is in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, pollUntil, removeDir, startStudio, watchPage, withoutRecovery } from "./harness.mjs";

const LATER = ["build-properties.js"];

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

const rows = (page) => page.locator('#explorer-tree [role="treeitem"]').count();
const fieldsShown = (page) => page.locator(".properties-fields").evaluate((el) => !el.hidden);

// The canvas's centre shows the Baseplate from the start pose.
async function clickViewport(page) {
  const box = await page.locator("#build-viewport").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

test("the later module loads after the first frame with nothing used, and the panel and the clipboard serve at once", async () => {
  const { context, page, problems } = await openPage(browser, studio.url, {
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const asked = new Set();
  page.on("request", (r) => asked.add(r.url().split("/").pop()));
  try {
    await pollUntil("the later modules asked for", () => LATER.every((name) => asked.has(name)));
    await pollUntil("the Explorer's Baseplate row", async () => (await rows(page)) === 1);
    await clickViewport(page);
    await pollUntil("the Baseplate's fields", () => fieldsShown(page));
    await page.keyboard.press("Control+KeyC");
    await page.keyboard.press("Control+KeyV");
    await pollUntil("the pasted copy's row", async () => (await rows(page)) === 2);
    assert.deepEqual(problems.console, []);
  } finally {
    await context.close();
  }
});

// A page whose later module is held back until `release()`.
async function withHeldModules(use) {
  const context = await browser.newContext({
    viewport: { width: 1000, height: 700 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const page = await context.newPage();
  const problems = watchPage(page, studio.url);
  await withoutRecovery(context);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const waiting = new Set();
  await context.route(/\/build-properties\.js$/, async (route) => {
    waiting.add(route.request().url().split("/").pop());
    await held;
    await route.continue();
  });
  try {
    await page.goto(studio.url);
    await pollUntil("the later modules asked for", () => LATER.every((name) => waiting.has(name)));
    await pollUntil("the Explorer's Baseplate row", async () => (await rows(page)) === 1);
    await use(page, release);
    assert.deepEqual(problems.console, []);
  } finally {
    release();
    await context.close();
  }
}

const selectedRows = (page) => page.locator('#explorer-tree [aria-selected="true"]').count();

test("a selection made while the later module is held shows in the panel once they arrive", () =>
  withHeldModules(async (page, release) => {
    await clickViewport(page);
    assert.equal(await selectedRows(page), 1, "the Baseplate is selected");
    // Meanwhile the panel keeps its first state.
    assert.equal(await fieldsShown(page), false);
    release();
    await pollUntil("the Baseplate's fields", () => fieldsShown(page));
  }));
