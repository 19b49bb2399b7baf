// The studio page as served: its markup contract (regions, controls, initial states),
// its policy, its layout rules, its two images and the image generator.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { inflateSync } from "node:zlib";
import { ROOT, launchBrowser, openPage, removeDir, saveArtifact, startStudio, tempDir } from "./harness.mjs";
import { drawCursor, drawMark } from "../../scripts/draw-mark.mjs";

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; " +
  "connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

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

// The page with its entry module replaced by an empty one: the state the page is served in.
async function openScriptFree(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, ...options });
  await context.route("**/builder.js", (route) => route.fulfill({ contentType: "text/javascript", body: "" }));
  const page = await context.newPage();
  await page.goto(studio.url);
  return { context, page };
}

const rect = (page, selector) =>
  page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  });
const style = (page, selector, prop) => page.locator(selector).evaluate((el, p) => getComputedStyle(el)[p], prop);

// ---- markup ------------------------------------------------------------------------

const IDS = `build build-stage build-file-menu build-new build-save build-save-as build-open build-load
  build-import build-export build-file-input studio-unsaved build-active-mode build-add-block build-fullscreen studio-settings
  studio-toolbox studio-member studio-login studio-logout touch-look touch-extend build-viewport explorer
  explorer-title explorer-add explorer-tree explorer-root build-properties build-properties-title instance-fields
  instance-name instance-parent instance-inactive instance-mesh-row instance-mesh build-drag-cursor
  build-selection-box build-status build-save-status studio-game-name game-name-title game-name-cancel
  studio-recovery-dialog recovery-title studio-recovery-list studio-recovery-status recovery-later
  studio-game-picker game-picker-title studio-games studio-games-status game-picker-more game-picker-close
  studio-toolbox-dialog toolbox-title studio-mesh-search toolbox-close studio-toolbox-status studio-mesh-results
  studio-login-dialog studio-login-form studio-login-title studio-login-message studio-login-cancel
  studio-login-submit studio-settings-dialog studio-settings-form studio-settings-title camera-settings
  modifier-settings shortcut-settings studio-settings-message settings-reset settings-cancel settings-apply
  build-snap snap-settings controls-help studio-help studio-help-dialog studio-help-title help-close`.split(/\s+/);

// Each selector must match exactly one element: these fix the nesting and sibling order.
const STRUCTURE = [
  "body > main#build > div#build-stage",
  "#build-stage > header.studio-toolbar:first-child + div.studio-workarea + footer.studio-status",
  ".studio-workarea > div.studio-viewport:first-child > div.touch-controls:first-child + canvas#build-viewport:last-child",
  ".studio-workarea > aside.studio-sidebar:last-child > section#explorer:first-child + section#build-properties:last-child",
  ".studio-status > span#build-status:first-child + span#build-save-status:last-child",
  "footer.studio-status ~ span#build-drag-cursor + span#build-selection-box",
  "#build-selection-box ~ dialog#studio-game-name.studio-dialog + dialog#studio-recovery-dialog.studio-dialog" +
    " + dialog#studio-game-picker.studio-dialog" +
    " + dialog#studio-toolbox-dialog.studio-dialog + dialog#studio-login-dialog.studio-dialog" +
    " + dialog#studio-settings-dialog.studio-dialog + dialog#studio-help-dialog.studio-dialog:last-child",
  "#explorer > div.panel-heading:first-child > h2#explorer-title + details.menu#explorer-add",
  "#explorer > .panel-heading + div#explorer-tree + div#explorer-root:last-child",
  "#explorer-add > summary + div.menu-panel",
  "#build-properties > div.panel-heading > h2#build-properties-title",
  "#build-properties > .panel-heading + div.properties-body",
  ".properties-body > p.properties-empty:first-child + div#instance-fields + p#instance-inactive.instance-inactive" +
    " + label#instance-mesh-row + div.properties-fields:last-child",
  '#instance-fields > label[for="instance-name"] + input#instance-name + label[for="instance-parent"] + select#instance-parent',
  "#instance-mesh-row > input#instance-mesh",
  "#build-file-menu > summary + div.menu-panel",
  "details.build-tools > summary > span#build-active-mode",
  'details.build-tools > summary + div.build-modes[role="group"][aria-label="Editor modes"]',
  ".studio-account > span#studio-member:first-child + button#studio-login + button#studio-logout:last-child",
  '#studio-game-name > form[method="dialog"] > h2#game-name-title:first-child + label + div.dialog-actions:last-child',
  "#studio-recovery-dialog > h2#recovery-title:first-child + ul#studio-recovery-list + p#studio-recovery-status + div.dialog-actions:last-child",
  "#studio-game-picker > h2#game-picker-title:first-child + ul#studio-games + p#studio-games-status + div.dialog-actions:last-child",
  "#studio-toolbox-dialog > h2#toolbox-title:first-child + form#studio-mesh-search + p#studio-toolbox-status + ul#studio-mesh-results:last-child",
  "#studio-mesh-search > label:first-child + div.dialog-actions:last-child",
  "#studio-login-dialog > form#studio-login-form > h2#studio-login-title:first-child + label + label + p#studio-login-message + div.dialog-actions:last-child",
  "#studio-settings-dialog > form#studio-settings-form > h2#studio-settings-title:first-child + div.settings-body + p#studio-settings-message + div.dialog-actions:last-child",
  "#studio-help-dialog > h2#studio-help-title:first-child + div.help-body + div.dialog-actions:last-child",
  ".settings-body > fieldset#camera-settings:first-child + fieldset#modifier-settings + fieldset#snap-settings" +
    " + fieldset#shortcut-settings + fieldset#controls-help:last-child",
];

const TOOLBAR_ORDER = [
  "h1",
  "details#build-file-menu",
  "input#build-file-input",
  "span#studio-unsaved",
  "span.toolbar-divider",
  "details.build-tools",
  "button#build-snap",
  "button#build-add-block",
  "button#build-fullscreen",
  "button#studio-settings",
  "button#studio-toolbox",
  "button#studio-help",
  "div.studio-account",
];

// [selector, own text (badges and fields left out; null: not compared), served hidden, attributes]
const ELEMENTS = [
  [".studio-toolbar h1", "Quarro Studio", false, {}],
  ["#build-file-menu", null, false, { class: "menu" }],
  ["#build-file-menu > summary", "File", false, {}],
  ["#build-new", "New Game", false, { type: "button" }],
  ["#build-save", "Save Game", false, { type: "button" }],
  ["#build-save-as", "Save as New Game", false, { type: "button" }],
  ["#build-open", "Open Game\u2026", false, { type: "button" }],
  ["#build-load", "Reload Game", false, { type: "button" }],
  ["#build-import", "Import .qrro", false, { type: "button" }],
  ["#build-export", "Export .qrro", false, { type: "button" }],
  ["#build-file-input", "", true, { type: "file", accept: ".qrro" }],
  ["#studio-unsaved", "", true, { class: "unsaved-marker", role: "img", "aria-label": "Unsaved changes" }],
  [".toolbar-divider", "", false, {}],
  ["#build-active-mode", "Select", false, {}],
  ['[data-build-mode="select"]', "Select", false, { type: "button", "aria-pressed": "true" }],
  ['[data-build-mode="move"]', "Move", false, { type: "button", "aria-pressed": "false" }],
  ['[data-build-mode="scale"]', "Scale", false, { type: "button", "aria-pressed": "false" }],
  ['[data-build-mode="rotate"]', "Rotate", false, { type: "button", "aria-pressed": "false" }],
  ["#build-snap", "Snap", false, { type: "button", "aria-pressed": "true" }],
  ["#build-add-block", "Add Part", false, { type: "button" }],
  ["#build-fullscreen", "Fullscreen", true, { type: "button" }],
  ["#build-fullscreen > span", "Fullscreen", false, {}],
  ["#studio-settings", "Settings", false, { type: "button" }],
  ["#studio-toolbox", "Toolbox", false, { type: "button" }],
  ["#studio-help", "Help", false, { type: "button" }],
  ["#studio-member", "", true, {}],
  ["#studio-login", "Log in", false, { type: "button" }],
  ["#studio-logout", "Log out", true, { type: "button" }],
  [".touch-controls", null, true, { "aria-label": "Touch camera controls" }],
  ['[data-touch-camera="forward"]', "↑", false, { type: "button", "aria-label": "Forward" }],
  ['[data-touch-camera="left"]', "←", false, { type: "button", "aria-label": "Left" }],
  ['[data-touch-camera="backward"]', "↓", false, { type: "button", "aria-label": "Backward" }],
  ['[data-touch-camera="right"]', "→", false, { type: "button", "aria-label": "Right" }],
  ['[data-touch-camera="up"]', "Up", false, { type: "button" }],
  ['[data-touch-camera="down"]', "Down", false, { type: "button" }],
  ["#touch-look", "Look", false, { type: "button", "aria-pressed": "false" }],
  ["#touch-extend", "Extend", false, { type: "button", "aria-pressed": "false" }],
  ["#build-viewport", "", false, { "aria-label": "3D viewport", tabindex: "0" }],
  [".studio-sidebar", null, false, { "aria-label": "Editor panels" }],
  ["#explorer", null, false, { "aria-labelledby": "explorer-title" }],
  ["#explorer-title", "Explorer", false, {}],
  ["#explorer-add > summary", "+", false, { "aria-label": "Add instance", title: "Add instance" }],
  ['[data-add-instance="Part"]', "Part", false, { type: "button" }],
  ['[data-add-instance="Model"]', "Model", false, { type: "button" }],
  ["#explorer-tree", "", false, { role: "tree", "aria-label": "Instances", "aria-multiselectable": "true" }],
  ["#explorer-root", "Drop here to move to top level", true, {}],
  ["#build-properties", null, false, { "aria-labelledby": "build-properties-title" }],
  ["#build-properties-title", "Properties", false, {}],
  [".properties-empty", "Select an instance to edit its properties.", false, {}],
  ["#instance-fields", "Name Parent", true, {}],
  ['label[for="instance-name"]', "Name", false, {}],
  ["#instance-name", "", false, { type: "text", maxlength: "80", autocomplete: "off" }],
  ['label[for="instance-parent"]', "Parent", false, {}],
  ["#instance-inactive", "", true, {}],
  ["#instance-mesh-row", "Mesh", true, {}],
  ["#instance-mesh", "", false, { inputmode: "numeric", maxlength: "15", autocomplete: "off" }],
  [".properties-fields", "", true, {}],
  ["#build-drag-cursor", "", true, { "aria-hidden": "true" }],
  ["#build-selection-box", "", true, { "aria-hidden": "true" }],
  ["#build-status", "", false, { role: "status" }],
  ["#build-save-status", "", false, { role: "status" }],
  ["#studio-game-name", null, false, { class: "studio-dialog", "aria-labelledby": "game-name-title" }],
  ["#game-name-title", "Save as New Game", false, {}],
  ["#studio-game-name label", "Game name", false, {}],
  ['#studio-game-name input[name="name"]', "", false, { maxlength: "80", required: "" }],
  ["#game-name-cancel", "Cancel", false, { type: "button" }],
  ['#studio-game-name [type="submit"]', "Save Game", false, { value: "save" }],
  ["#studio-recovery-dialog", null, false, { class: "studio-dialog", "aria-labelledby": "recovery-title" }],
  ["#recovery-title", "Restore unsaved work?", false, {}],
  ["#studio-recovery-list", "", false, {}],
  ["#studio-recovery-status", "", false, { role: "status" }],
  ["#recovery-later", "Decide later", false, { type: "button" }],
  ["#studio-game-picker", null, false, { class: "studio-dialog", "aria-labelledby": "game-picker-title" }],
  ["#game-picker-title", "Open Game", false, {}],
  ["#studio-games", "", false, {}],
  ["#studio-games-status", "", false, { role: "status" }],
  ["#game-picker-more", "Load more", true, { type: "button" }],
  ["#game-picker-close", "Close", false, { type: "button" }],
  ["#studio-toolbox-dialog", null, false, { class: "studio-dialog", "aria-labelledby": "toolbox-title" }],
  ["#toolbox-title", "Toolbox", false, {}],
  ["#studio-mesh-search label", "Search meshes", false, {}],
  [
    '#studio-mesh-search input[name="q"]',
    "",
    false,
    { type: "search", maxlength: "80", placeholder: "Name, description, or ID" },
  ],
  ["#toolbox-close", "Close", false, { type: "button" }],
  ['#studio-mesh-search [type="submit"]', "Search", false, {}],
  ["#studio-toolbox-status", "", false, { role: "status" }],
  ["#studio-mesh-results", "", false, {}],
  ["#studio-login-dialog", null, false, { class: "studio-dialog", "aria-labelledby": "studio-login-title" }],
  ["#studio-login-title", "Log in to Quarro", false, {}],
  ['#studio-login-form label:has(input[name="username"])', "Username", false, {}],
  [
    '#studio-login-form input[name="username"]',
    "",
    false,
    {
      type: "text",
      autocomplete: "username",
      required: "",
      minlength: "3",
      maxlength: "24",
      pattern: "[A-Za-z0-9_]+",
    },
  ],
  ['#studio-login-form label:has(input[name="password"])', "Password", false, {}],
  [
    '#studio-login-form input[name="password"]',
    "",
    false,
    { type: "password", autocomplete: "current-password", required: "" },
  ],
  ["#studio-login-message", "", false, { role: "status" }],
  ["#studio-login-cancel", "Cancel", false, { type: "button" }],
  ["#studio-login-submit", "Log in", false, { type: "submit", class: "primary-action" }],
  ["#studio-settings-dialog", null, false, { class: "studio-dialog", "aria-labelledby": "studio-settings-title" }],
  ["#studio-settings-title", "Studio Settings", false, {}],
  ["#camera-settings", "Camera", false, {}],
  ["#modifier-settings", "Modifier keys", false, {}],
  ["#snap-settings", "Snapping and grid", false, {}],
  ["#shortcut-settings", "Keyboard shortcuts", false, {}],
  ["#controls-help", "Camera and snapping controls", false, {}],
  ["#studio-settings-message", "", false, { role: "status" }],
  ["#settings-reset", "Restore defaults", false, { type: "button" }],
  ["#settings-cancel", "Cancel", false, { type: "button" }],
  ["#settings-apply", "Apply", false, { type: "submit", class: "primary-action" }],
];

// [action, host element, text as served, hidden as served]
const BADGES = [
  ["save", "#build-save", "Ctrl+S", false],
  ["load", "#build-load", "Ctrl+L", false],
  ["import", "#build-import", "", true],
  ["export", "#build-export", "", true],
  ["select", '[data-build-mode="select"]', "1", false],
  ["move", '[data-build-mode="move"]', "2", false],
  ["scale", '[data-build-mode="scale"]', "3", false],
  ["rotate", '[data-build-mode="rotate"]', "4", false],
  ["snap", "#build-snap", "", true],
  ["addPart", "#build-add-block", "", true],
  ["fullscreen", "#build-fullscreen", "", true],
  ["settings", "#studio-settings", "", true],
  ["help", "#studio-help", "", true],
];

describe("page as served", () => {
  let context;
  let page;
  before(async () => ({ context, page } = await openScriptFree()));
  after(() => context.close());

  test("head: language, charset, viewport, policy, title, icon and stylesheet in this order", async () => {
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      children: [...document.head.children].map((el) => [
        el.localName,
        ...["charset", "name", "http-equiv", "rel", "href"]
          .filter((a) => el.hasAttribute(a))
          .map((a) => `${a}=${el.getAttribute(a)}`),
        el.getAttribute("content") ?? el.textContent,
      ]),
    }));
    assert.equal(head.lang, "en");
    assert.equal(head.charset, "UTF-8");
    assert.deepEqual(head.children, [
      ["meta", "charset=utf-8", ""],
      ["meta", "name=viewport", "width=device-width, initial-scale=1"],
      ["meta", "http-equiv=Content-Security-Policy", CSP],
      ["title", "Quarro Studio"],
      ["link", "rel=icon", "href=./favicon.png", ""],
      ["link", "rel=stylesheet", "href=./studio.css", ""],
    ]);
  });

  test("one module script, last in the body; no inline script, style or handler; relative URLs only", async () => {
    const found = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => [s.type, s.getAttribute("src"), s === document.body.lastElementChild]),
      inline: document.querySelectorAll("[style], style, script:not([src]), base, iframe, object, embed").length,
      handlers: [...document.querySelectorAll("*")]
        .flatMap((el) => [...el.attributes].map((a) => a.name))
        .filter((n) => n.startsWith("on")),
      urls: [...document.querySelectorAll("[src], [href], [action]")].map(
        (el) => el.getAttribute("src") ?? el.getAttribute("href") ?? el.getAttribute("action"),
      ),
    }));
    assert.deepEqual(found.scripts, [["module", "./builder.js", true]]);
    assert.equal(found.inline, 0);
    assert.deepEqual(found.handlers, []);
    for (const url of found.urls) assert.match(url, /^\.\/[\w.-]+$/);
  });

  test("every id once, nesting and order of the regions", async () => {
    const counts = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), IDS);
    assert.deepEqual(
      Object.fromEntries(IDS.map((id, i) => [id, counts[i]])),
      Object.fromEntries(IDS.map((id) => [id, 1])),
    );
    for (const selector of STRUCTURE) assert.equal(await page.locator(selector).count(), 1, selector);
    const toolbar = await page.$$eval(".studio-toolbar > *", (els) =>
      els.map((el) => el.localName + (el.id ? `#${el.id}` : el.className ? `.${el.className}` : "")),
    );
    assert.deepEqual(toolbar, TOOLBAR_ORDER);
    assert.deepEqual(await page.$$eval("#build-file-menu .menu-panel > *", (els) => els.map((el) => el.id)), [
      "build-new",
      "build-save",
      "build-save-as",
      "build-open",
      "build-load",
      "build-import",
      "build-export",
    ]);
    assert.deepEqual(await page.$$eval(".build-modes > *", (els) => els.map((el) => el.dataset.buildMode)), [
      "select",
      "move",
      "scale",
      "rotate",
    ]);
    assert.deepEqual(
      await page.$$eval(".touch-controls > *", (els) => els.map((el) => el.dataset.touchCamera ?? el.id)),
      ["forward", "left", "backward", "right", "up", "down", "touch-look", "touch-extend"],
    );
  });

  test("labels, attributes and initial hidden states of every control", async () => {
    const described = await page.evaluate(
      (rows) =>
        rows.map(([selector, expectedText, , attrs]) => {
          const all = document.querySelectorAll(selector);
          if (all.length !== 1) return { selector, count: all.length };
          const el = all[0];
          const own = (node) =>
            [...node.childNodes]
              .map((n) =>
                n.nodeType === Node.TEXT_NODE
                  ? n.textContent
                  : ["kbd", "input", "select"].includes(n.localName)
                    ? ""
                    : own(n),
              )
              .join("");
          return {
            selector,
            text: expectedText === null ? null : own(el).replace(/\s+/g, " ").trim(),
            hidden: el.hidden,
            attrs: Object.fromEntries(Object.keys(attrs).map((a) => [a, el.getAttribute(a)])),
          };
        }),
      ELEMENTS,
    );
    assert.deepEqual(
      described,
      ELEMENTS.map(([selector, text, hidden, attrs]) => ({ selector, text, hidden, attrs })),
    );
    assert.equal(await page.locator("details[open]").count(), 1, "only the Tools group is open");
    assert.equal(await page.locator("details.build-tools[open]").count(), 1);
    assert.equal(await page.locator("#instance-parent option").count(), 0);
    assert.equal(
      await page
        .locator("#explorer-tree > *, #studio-games > *, #studio-mesh-results > *, .properties-fields > *")
        .count(),
      0,
    );
    assert.deepEqual(
      await page.$$eval(".settings-body fieldset", (els) => els.map((f) => f.children.length)),
      [1, 1, 1, 1, 1],
    );
  });

  test("buttons are plain buttons except the four dialog submits", async () => {
    const submits = await page.$$eval('button:not([type="button"])', (els) =>
      els.map((b) => [b.type, b.id || b.textContent]),
    );
    assert.deepEqual(submits, [
      ["submit", "Save Game"],
      ["submit", "Search"],
      ["submit", "studio-login-submit"],
      ["submit", "settings-apply"],
    ]);
  });

  test("shortcut badges show the default bindings", async () => {
    const badges = await page.$$eval("kbd[data-shortcut]", (els) =>
      els.map((k) => [k.dataset.shortcut, k.textContent, k.hidden]),
    );
    assert.deepEqual(
      badges,
      BADGES.map(([action, , text, hidden]) => [action, text, hidden]),
    );
    for (const [action, host] of BADGES) {
      assert.equal(await page.locator(`${host} > kbd[data-shortcut="${action}"]`).count(), 1, action);
    }
  });

  test("lays out fully without scripts", async () => {
    assert.equal(await style(page, ".studio-viewport", "backgroundColor"), "rgb(188, 232, 255)");
    assert.equal(await style(page, "body", "backgroundColor"), "rgb(28, 32, 35)");
    for (const selector of [
      ".studio-toolbar h1",
      "#build-file-menu > summary",
      "#build-add-block",
      "#studio-login",
      "#build-viewport",
      "#explorer-title",
      "#explorer-tree",
      "#build-properties-title",
      ".properties-empty",
      ".studio-status",
    ]) {
      assert.ok(await page.locator(selector).isVisible(), selector);
    }
    for (const selector of [
      "#build-fullscreen",
      "#studio-logout",
      "#explorer-root",
      "#instance-fields",
      ".touch-controls",
      "#build-drag-cursor",
      ".studio-dialog",
      "#build-status",
      "#build-save-status",
    ]) {
      assert.equal(await page.locator(selector).first().isVisible(), false, selector);
    }
    const canvas = await rect(page, "#build-viewport");
    const sidebar = await rect(page, ".studio-sidebar");
    const toolbar = await rect(page, ".studio-toolbar");
    const status = await rect(page, ".studio-status");
    assert.equal(canvas.left, 0);
    assert.equal(canvas.right, sidebar.left);
    assert.equal(sidebar.right, 1000);
    assert.equal(canvas.top, toolbar.bottom);
    assert.equal(canvas.bottom, status.top);
    assert.equal(status.bottom, 700);
    assert.equal(status.height, 28, "the empty status bar keeps its minimum height");
    const icon = await page
      .locator(".studio-toolbar h1 img")
      .evaluate((img) => [img.alt, img.naturalWidth, img.width, img.height]);
    assert.deepEqual(icon, ["", 96, 22, 22]);
    assert.match(await style(page, "#build-viewport", "cursor"), /url\("[^"]*\/cursor-arrow\.png"\) 1 1, default/);
  });

  test("menus and the Tools group open and close without scripts", async () => {
    const summary = await rect(page, "#build-file-menu > summary");
    await page.click("#build-file-menu > summary");
    const panel = await rect(page, "#build-file-menu .menu-panel");
    assert.equal(panel.top, summary.bottom + 4);
    assert.equal(panel.left, summary.left);
    assert.ok(panel.width >= 130);
    for (const id of ["build-new", "build-save", "build-export"]) {
      const item = await rect(page, `#${id}`);
      assert.deepEqual([item.left, item.right], [panel.left + 5, panel.right - 5], `${id} fills the panel`);
    }
    const save = await rect(page, "#build-save");
    assert.equal((await rect(page, "#build-save kbd")).right, save.right - 10, "the badge is pushed right");
    assert.ok(await page.locator("#build-save kbd").isVisible());
    await page.click("#build-file-menu > summary");
    assert.equal(await page.locator("#build-file-menu .menu-panel").isVisible(), false);

    await page.click("#explorer-add > summary");
    const add = await rect(page, "#explorer-add > summary");
    const addPanel = await rect(page, "#explorer-add .menu-panel");
    assert.equal(addPanel.right, add.right);
    await page.click("#explorer-add > summary");

    assert.equal(await page.locator("#build-active-mode").isVisible(), false, "open: the summary reads Tools only");
    assert.ok(await page.locator('[data-build-mode="rotate"]').isVisible());
    await page.click(".build-tools > summary");
    assert.ok(await page.locator("#build-active-mode").isVisible(), "closed: the active mode shows");
    assert.equal(await style(page, "#build-active-mode", "color"), "rgb(164, 223, 189)");
    assert.equal(await page.locator('[data-build-mode="rotate"]').isVisible(), false);
    await page.click(".build-tools > summary");
    assert.ok(await page.locator('[data-build-mode="rotate"]').isVisible());
  });

  test("the policy refuses whatever leaves the origin, and forms never submit to a URL", async () => {
    // Another origin on this machine that would answer each load, so that only the policy
    // can refuse them.
    const answers = { "/x.png": ["image/svg+xml", '<svg xmlns="http://www.w3.org/2000/svg"/>'] };
    const hits = [];
    const other = createServer((req, res) => {
      hits.push(req.url);
      const [type, body] = answers[req.url] ?? ["text/plain", ""];
      res.writeHead(200, { "Content-Type": type, "Access-Control-Allow-Origin": "*" });
      res.end(body);
    });
    await new Promise((resolve, reject) => other.once("error", reject).listen(0, "127.0.0.2", resolve));
    const origin = `http://127.0.0.2:${other.address().port}`;
    let refused;
    try {
      refused = await page.evaluate(async (foreign) => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
        const fetched = await fetch(`${foreign}/x`).then(
          () => "loaded",
          () => "refused",
        );
        const loads = (tag, attr, file) =>
          new Promise((resolve) => {
            const el = document.createElement(tag);
            el.onload = () => resolve("loaded");
            el.onerror = () => resolve("refused");
            if (tag === "link") el.rel = "stylesheet";
            el[attr] = `${foreign}/${file}`;
            document.body.append(el);
          });
        const results = [
          fetched,
          await loads("img", "src", "x.png"),
          await loads("script", "src", "x.js"),
          await loads("link", "href", "x.css"),
        ];
        await new Promise((resolve) => setTimeout(resolve, 0));
        return { results, violations: [...new Set(violations)].sort() };
      }, origin);
    } finally {
      other.closeAllConnections();
      await new Promise((resolve) => other.close(resolve));
    }
    assert.deepEqual(refused.results, ["refused", "refused", "refused", "refused"]);
    assert.deepEqual(refused.violations, ["connect-src", "img-src", "script-src-elem", "style-src-elem"]);
    assert.deepEqual(hits, [], "nothing reached the other origin");

    // A dialog form closes its dialog with the submit button's value.
    const before = page.url();
    await page.evaluate(() => document.getElementById("studio-game-name").showModal());
    await page.fill('#studio-game-name input[name="name"]', "Castle");
    await page.click('#studio-game-name [type="submit"]');
    assert.deepEqual(
      await page.evaluate(() => {
        const d = document.getElementById("studio-game-name");
        return [d.open, d.returnValue];
      }),
      [false, "save"],
    );
    assert.equal(page.url(), before);

    // A form that no script handles goes nowhere. (Last: the page keeps a navigation
    // that the policy refused pending.)
    await page.evaluate(() => document.getElementById("studio-login-dialog").showModal());
    await page.fill('input[name="username"]', "builder_01");
    await page.fill('input[name="password"]', "secret");
    const formAction = page.evaluate(
      () =>
        new Promise((resolve) =>
          document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true }),
        ),
    );
    // Submitting through the form's own path (validation, then submission) without
    // waiting for a navigation that the policy must prevent.
    await page.evaluate(() =>
      document.getElementById("studio-login-form").requestSubmit(document.getElementById("studio-login-submit")),
    );
    assert.equal(await formAction, "form-action");
    assert.equal(await page.evaluate(() => location.href), before);
  });
});

describe("layout rules", () => {
  let context;
  let page;
  before(async () => ({ context, page } = await openScriptFree()));
  after(() => context.close());

  test("sidebar width follows the window width", async () => {
    for (const [width, sidebar] of [
      [640, 224],
      [860, 224],
      [1000, 260],
      [1100, 286],
      [1190, 309.4],
      [1200, 310],
      [1400, 310],
    ]) {
      await page.setViewportSize({ width, height: 600 });
      const box = await rect(page, ".studio-sidebar");
      assert.ok(
        Math.abs(box.width - sidebar) < 0.5,
        `${width}px window: sidebar ${box.width}px, expected ${sidebar}px`,
      );
      assert.ok(Math.abs((await rect(page, "#build-viewport")).width - (width - sidebar)) < 0.5);
    }
  });

  test("the stage keeps 320px in a low window, and the page scrolls", async () => {
    await page.setViewportSize({ width: 900, height: 250 });
    assert.equal((await rect(page, "#build-stage")).height, 320);
    assert.ok((await page.evaluate(() => document.scrollingElement.scrollHeight)) >= 320);
    assert.ok((await rect(page, "#build-viewport")).height > 0);
    await page.setViewportSize({ width: 900, height: 600 });
    assert.equal((await rect(page, "#build-stage")).height, 600);
  });

  test("the hidden flag wins over display rules", async () => {
    for (const [selector, display] of [
      ["#instance-fields", "grid"],
      [".touch-controls", "flex"],
      ["#explorer-root", "block"],
      ["#instance-mesh-row", "grid"],
      [".properties-fields", "grid"],
    ]) {
      assert.equal(await style(page, selector, "display"), "none", selector);
      await page.locator(selector).evaluate((el) => {
        el.hidden = false;
      });
      assert.equal(await style(page, selector, "display"), display, selector);
      await page.locator(selector).evaluate((el) => {
        el.hidden = true;
      });
    }
  });

  test("empty status texts take no room; a dialog message line shows only with text, in rose", async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    for (const id of ["build-status", "build-save-status"])
      assert.equal(await style(page, `#${id}`, "display"), "none");
    await page.locator("#build-save-status").evaluate((el) => {
      el.textContent = 'Saved "Castle"';
    });
    const save = await rect(page, "#build-save-status");
    assert.equal(save.left, 11, "the empty status span before it takes no room");
    assert.equal(await style(page, "#build-status", "display"), "none");
    await page.locator("#build-save-status").evaluate((el) => {
      el.textContent = "";
    });

    await page.evaluate(() => document.getElementById("studio-login-dialog").showModal());
    assert.equal(await page.locator("#studio-login-message").isVisible(), false);
    await page.locator("#studio-login-message").evaluate((el) => {
      el.textContent = "Wrong password.";
    });
    assert.ok(await page.locator("#studio-login-message").isVisible());
    assert.equal(await style(page, "#studio-login-message", "color"), "rgb(255, 173, 173)");
    await page.evaluate(() => document.getElementById("studio-login-dialog").close());
    await page.locator("#studio-login-message").evaluate((el) => {
      el.textContent = "";
    });
  });

  test("a narrow window wraps the toolbar and keeps the account group at the right end", async () => {
    await page.setViewportSize({ width: 560, height: 500 });
    const heading = await rect(page, ".studio-toolbar h1");
    const account = await rect(page, ".studio-account");
    assert.ok(account.top > heading.bottom, "the toolbar wraps onto a further line");
    assert.equal(account.right, 560 - 12);
  });

  test("a long user name is cut with an ellipsis at 146px", async () => {
    await page.setViewportSize({ width: 1000, height: 500 });
    const member = page.locator("#studio-member");
    await member.evaluate((el) => {
      el.hidden = false;
      el.textContent = "a_very_long_user_name_that_does_not_fit";
    });
    const cut = await member.evaluate((el) => [
      el.getBoundingClientRect().width,
      el.scrollWidth > el.clientWidth,
      getComputedStyle(el).textOverflow,
    ]);
    assert.deepEqual(cut, [146, true, "ellipsis"]);
    await member.evaluate((el) => {
      el.hidden = true;
      el.textContent = "";
    });
  });

  test("dialogs keep 15px from the sides; the settings body scrolls beyond min(58vh, 480px)", async () => {
    for (const [width, height, id, dialogWidth, bodyMax] of [
      [320, 500, "studio-settings-dialog", 290, 290],
      [320, 500, "studio-login-dialog", 290],
      [1000, 1000, "studio-settings-dialog", 530, 480],
      [1000, 700, "studio-game-picker", 400],
    ]) {
      await page.setViewportSize({ width, height });
      await page.evaluate((d) => document.getElementById(d).showModal(), id);
      const box = await rect(page, `#${id}`);
      assert.ok(box.left >= 15 && box.right <= width - 15, `${id} in ${width}px: ${box.left}..${box.right}`);
      assert.equal(box.width, dialogWidth, id);
      if (bodyMax) assert.equal(await style(page, `#${id} .settings-body`, "maxHeight"), `${bodyMax}px`);
      await page.evaluate((d) => document.getElementById(d).close(), id);
    }
  });

  test("the drag cursor puts the arrow tip on its point", async () => {
    const cursor = page.locator("#build-drag-cursor");
    await cursor.evaluate((el) => {
      el.hidden = false;
      el.style.left = "100px";
      el.style.top = "80px";
    });
    assert.deepEqual(await rect(page, "#build-drag-cursor"), {
      left: 99,
      top: 79,
      right: 119,
      bottom: 103,
      width: 20,
      height: 24,
    });
    assert.match(await style(page, "#build-drag-cursor", "backgroundImage"), /\/cursor-arrow\.png"\)$/);
    assert.equal(await style(page, "#build-drag-cursor", "backgroundRepeat"), "no-repeat");
    assert.equal(await style(page, "#build-drag-cursor", "pointerEvents"), "none");
    await cursor.evaluate((el) => {
      el.hidden = true;
    });
  });
});

// ---- style rules ------------------------------------------------------------------------

// '#rrggbb' or '#rrggbbaa' as getComputedStyle reports it.
function rgb(hex) {
  const [r, g, b, a] = hex
    .slice(1)
    .match(/../g)
    .map((h) => parseInt(h, 16));
  if (a === undefined) return `rgb(${r}, ${g}, ${b})`;
  const alpha = [2, 3].map((d) => Number((a / 255).toFixed(d))).find((x) => Math.round(x * 255) === a);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}
const T = {
  surface: rgb("#1c2023"),
  panel: rgb("#22272b"),
  raised: rgb("#2c3237"),
  line: rgb("#3b444a"),
  text: rgb("#edf2ee"),
  muted: rgb("#aeb8b5"),
  mint: rgb("#a4dfbd"),
  rose: rgb("#ffadad"),
  ink: rgb("#0c291b"),
  clear: "rgba(0, 0, 0, 0)",
};
const border = (side, width, kind, color) => ({
  [`border${side}Width`]: width,
  [`border${side}Style`]: kind,
  [`border${side}Color`]: color,
});
const box = (kind, color) => ({ ...border("Top", "1px", kind, color), ...border("Left", "1px", kind, color) });

// The markup that the modules generate into the page's containers.
const GENERATED = {
  "#explorer-tree": `
    <div class="explorer-row" id="g-model" role="treeitem" aria-level="1" aria-selected="false" aria-expanded="true">
      <button type="button" class="explorer-toggle" tabindex="-1" aria-label="Collapse Model">▾</button>
      <span class="explorer-icon model" aria-hidden="true"></span><span class="explorer-name">Model</span></div>
    <div class="explorer-row inactive" id="g-inactive" role="treeitem" aria-level="2" aria-selected="false">
      <span class="explorer-toggle"></span><span class="explorer-icon part" aria-hidden="true"></span>
      <span class="explorer-name">A Part with a name far too long for the narrow sidebar of the studio</span></div>
    <div class="explorer-row" id="g-selected" role="treeitem" aria-level="1" aria-selected="true">
      <span class="explorer-toggle"></span><span class="explorer-icon part" aria-hidden="true"></span>
      <span class="explorer-name">Part</span></div>
    <div class="explorer-row drop-target" id="g-drop" role="treeitem" aria-level="1" aria-selected="false">
      <span class="explorer-toggle"></span><span class="explorer-icon part" aria-hidden="true"></span>
      <span class="explorer-name">Target</span></div>
    <div class="explorer-row drop-target drop-inactive" id="g-drop-inactive" role="treeitem" aria-level="1" aria-selected="false">
      <span class="explorer-toggle"></span><span class="explorer-icon part" aria-hidden="true"></span>
      <span class="explorer-name">Part</span></div>
    <p class="explorer-empty">No instances yet.</p>`,
  ".properties-fields": `
    <fieldset id="g-position"><legend>Position</legend>
      <label>X<input type="number" step="any" inputmode="decimal" id="property-position-x" aria-label="Position X" min="-32768" max="32768"></label>
      <label>Y<input type="number" step="any" inputmode="decimal" id="property-position-y" aria-label="Position Y" min="-32768" max="32768"></label>
      <label>Z<input type="number" step="any" inputmode="decimal" id="property-position-z" aria-label="Position Z" min="-32768" max="32768"></label></fieldset>
    <fieldset class="properties-color"><legend>Color (RGB)</legend>
      <label class="property-color-picker">Pick color<input type="color" id="property-color-picker"></label>
      <label>R<input type="number" step="any" inputmode="numeric" id="property-color-r" aria-label="Color (RGB) R" min="0" max="255"></label>
      <label>G<input type="number" step="any" inputmode="numeric" id="property-color-g" aria-label="Color (RGB) G" min="0" max="255"></label>
      <label>B<input type="number" step="any" inputmode="numeric" id="property-color-b" aria-label="Color (RGB) B" min="0" max="255"></label></fieldset>`,
  "#camera-settings":
    '<label id="g-camera"><span>Mouse sensitivity</span><input type="number" min=".01" max="20" step=".01" required></label>',
  "#modifier-settings":
    "<label><span>Precision movement</span><select><option>Ctrl</option><option>Alt</option></select></label>",
  "#shortcut-settings": `<div id="g-shortcut"><span>Move forward</span><button type="button" aria-label="Move forward shortcut"
    aria-pressed="true">Press keys…</button><button type="button" aria-label="Clear Move forward shortcut">Clear</button></div>`,
  "#studio-games": '<li id="g-game"><button type="button">Castle</button></li>',
  "#studio-mesh-results": `<li><b>Tower · ID 12</b><p>Averyveryveryveryveryveryveryveryveryveryveryveryveryveryveryverylongword</p>
    <button type="button">Apply to selected Part</button></li>`,
};

// [selector, computed style], all in a 1000 × 700 window with the generated elements above in place.
// A RegExp matches the reported value.
const STYLES = [
  [
    ":root",
    {
      "--surface": "#1c2023",
      "--panel": "#22272b",
      "--raised": "#2c3237",
      "--line": "#3b444a",
      "--text": "#edf2ee",
      "--muted": "#aeb8b5",
      "--mint": "#a4dfbd",
      "--rose": "#ffadad",
      "--viewport-cursor": 'url("./cursor-arrow.png")',
      "--cursor-hotspot": "1",
      fontSize: "13px",
      lineHeight: "18.85px",
      fontFamily: '"Segoe UI", system-ui, sans-serif',
      colorScheme: "dark",
    },
  ],
  [".studio-toolbar", { boxSizing: "border-box" }],
  ["body", { margin: "0px", color: T.text, backgroundColor: T.surface }],
  [
    "#studio-login",
    {
      fontFamily: '"Segoe UI", system-ui, sans-serif',
      fontSize: "13px",
      color: T.text,
      backgroundColor: T.raised,
      ...box("solid", T.line),
      borderRadius: "5px",
      padding: "5px 10px",
      cursor: "pointer",
    },
  ],
  [
    "#instance-name",
    { fontSize: "13px", color: T.text, backgroundColor: T.raised, ...box("solid", T.line), borderRadius: "5px" },
  ],
  [
    "#instance-parent",
    { fontSize: "13px", color: T.text, backgroundColor: T.raised, ...box("solid", T.line), borderRadius: "5px" },
  ],
  ["#build-file-menu > summary", { cursor: "pointer", padding: "5px 8px", borderRadius: "4px", whiteSpace: "nowrap" }],
  [
    ".studio-toolbar h1",
    {
      margin: "0px 9px 0px 0px",
      display: "flex",
      columnGap: "7px",
      fontSize: "15px",
      fontWeight: "700",
      whiteSpace: "nowrap",
    },
  ],
  ["#explorer-title", { margin: "0px", fontSize: "13px", fontWeight: "650" }],
  [".properties-empty", { margin: "0px", padding: "8px", color: T.muted }],
  [
    "#build-save kbd",
    {
      fontSize: "11px",
      lineHeight: "13.75px",
      fontFamily: "Consolas, monospace",
      opacity: "0.75",
      whiteSpace: "nowrap",
    },
  ],
  [
    "#build-stage",
    { display: "grid", height: "700px", minHeight: "320px", backgroundColor: T.surface, isolation: "isolate" },
  ],
  [
    ".studio-toolbar",
    {
      display: "flex",
      flexWrap: "wrap",
      alignItems: "center",
      gap: "7px",
      padding: "9px 12px",
      ...border("Bottom", "1px", "solid", T.line),
      position: "relative",
      zIndex: "2",
    },
  ],
  [".toolbar-divider", { height: "24px", ...border("Left", "1px", "solid", T.line), margin: "0px 4px" }],
  [".build-tools", { display: "flex", gap: "4px" }],
  ["#build-active-mode", { marginLeft: "4px", color: T.mint }],
  [".build-modes", { display: "flex", gap: "4px" }],
  ['[data-build-mode="move"]', { minWidth: "61px", display: "flex", gap: "6px", backgroundColor: T.raised }],
  ['[data-build-mode="select"]', { color: T.ink, backgroundColor: T.mint, borderTopColor: T.mint, fontWeight: "650" }],
  ["#build-add-block", { marginLeft: "5px" }],
  ["#build-fullscreen", { marginLeft: "0px" }],
  [".studio-account", { display: "flex", gap: "8px" }],
  [
    "#studio-member",
    { maxWidth: "146px", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", color: T.mint },
  ],
  [
    "#build-file-menu .menu-panel",
    {
      position: "absolute",
      zIndex: "5",
      minWidth: "130px",
      padding: "4px",
      backgroundColor: T.surface,
      ...box("solid", T.line),
      borderRadius: "7px",
      boxShadow: `${rgb("#1016158a")} 0px 5px 18px 0px`,
    },
  ],
  [
    "#build-new",
    {
      display: "flex",
      columnGap: "12px",
      textAlign: "left",
      borderTopWidth: "0px",
      borderLeftWidth: "0px",
      backgroundColor: T.clear,
    },
  ],
  ["#explorer-add .menu-panel", { right: "0px" }],
  ["#explorer-add > summary", { listStyleType: "none", fontSize: "18px", lineHeight: "22px", padding: "0px 5px" }],
  [".studio-viewport", { position: "relative", backgroundColor: rgb("#bce8ff") }],
  ["#build-viewport", { display: "block", width: "740px", height: /px$/, touchAction: "none" }],
  [".studio-sidebar", { backgroundColor: T.panel, ...border("Left", "1px", "solid", T.line), display: "grid" }],
  [
    "#explorer",
    { display: "flex", flexDirection: "column", minHeight: "0px", ...border("Bottom", "1px", "solid", T.line) },
  ],
  ["#build-properties", { display: "flex", flexDirection: "column", minHeight: "0px" }],
  [
    "#build-properties > .panel-heading",
    {
      display: "flex",
      alignItems: "center",
      justifyContent: "space-between",
      flexShrink: "0",
      minHeight: "38px",
      paddingLeft: "12px",
      paddingRight: "12px",
      ...border("Bottom", "1px", "solid", T.line),
    },
  ],
  ["#explorer-tree", { flexGrow: "1", overflow: "auto", padding: "5px" }],
  [
    "#explorer-root",
    {
      outlineStyle: "solid",
      outlineColor: T.mint,
      backgroundColor: rgb("#304941"),
      flexGrow: "0",
      margin: "4px 6px 6px",
      padding: "7px",
      textAlign: "center",
      color: T.muted,
      ...box("dashed", T.line),
      borderRadius: "4px",
    },
  ],
  [".properties-body", { overflow: "auto", padding: "10px" }],
  [
    "#instance-fields",
    { display: "grid", gridTemplateColumns: /^55px \d/, alignItems: "center", gap: "7px", marginBottom: "9px" },
  ],
  [
    "#instance-mesh-row",
    { display: "grid", gridTemplateColumns: /^55px \d/, alignItems: "center", gap: "7px", marginBottom: "9px" },
  ],
  ["#instance-mesh", { padding: "4px 6px" }],
  ["#instance-parent", { padding: "4px 6px" }],
  ["#instance-inactive", { color: T.rose, fontSize: "12px", margin: "5px 0px 9px" }],
  [
    ".studio-status",
    {
      display: "flex",
      alignItems: "center",
      gap: "12px",
      minHeight: "28px",
      padding: "3px 11px",
      ...border("Top", "1px", "solid", T.line),
      color: T.muted,
      fontSize: "11px",
    },
  ],
  ["#build-drag-cursor", { position: "fixed", pointerEvents: "none", zIndex: "4", width: "20px", height: "24px" }],
  [
    "#build-selection-box",
    {
      position: "fixed",
      pointerEvents: "none",
      zIndex: "4",
      ...box("solid", rgb("#ffffff")),
      backgroundColor: rgb("#a4dfbd60"),
    },
  ],
  [
    ".touch-controls",
    {
      position: "absolute",
      left: "8px",
      bottom: "8px",
      zIndex: "1",
      display: "flex",
      flexWrap: "wrap",
      gap: "5px",
      maxWidth: "calc(100% - 16px)",
      touchAction: "none",
    },
  ],
  ['[data-touch-camera="up"]', { minWidth: "34px", minHeight: "34px", padding: "3px 6px", touchAction: "none" }],
  ["#touch-look", { backgroundColor: T.mint, color: T.ink }],
  [
    "#studio-login-dialog",
    {
      backgroundColor: T.surface,
      color: T.text,
      ...box("solid", T.line),
      borderRadius: "10px",
      padding: "18px",
      display: "flex",
      flexDirection: "column",
      gap: "13px",
    },
  ],
  ["#studio-login-form", { display: "flex", flexDirection: "column", gap: "13px" }],
  ["#studio-login-title", { fontSize: "17px", margin: "0px" }],
  ["#studio-login-form label", { display: "grid", gap: "5px" }],
  ["#studio-login-form input", { padding: "5px 6px" }],
  ["#studio-login-message", { color: T.rose }],
  ["#studio-login-dialog .dialog-actions", { display: "flex", justifyContent: "flex-end", gap: "7px" }],
  ["#studio-login-submit", { color: T.ink, backgroundColor: T.mint, borderTopColor: T.mint, fontWeight: "650" }],
  ["#studio-games", { listStyleType: "none", padding: "0px", margin: "0px", maxHeight: "315px", overflowY: "auto" }],
  [
    "#studio-mesh-results",
    { listStyleType: "none", padding: "0px", margin: "0px", maxHeight: "315px", overflowY: "auto" },
  ],
  ["#studio-mesh-results li", { display: "grid", gap: "6px", margin: "8px 0px", overflowWrap: "anywhere" }],
  ["#g-game", { display: "grid", gap: "6px", margin: "8px 0px", overflowWrap: "anywhere" }],
  [".settings-body", { display: "grid", gap: "10px", maxHeight: "406px", overflowY: "auto" }],
  ["#camera-settings", { display: "grid", gap: "7px", margin: "0px", ...box("solid", T.line), borderRadius: "6px" }],
  ["#camera-settings > legend", { color: T.mint, padding: "0px 4px" }],
  ["#g-camera", { display: "grid", gridTemplateColumns: /^\d+(\.\d+)?px 112px$/ }],
  ["#g-shortcut", { display: "grid", gridTemplateColumns: /^\d+(\.\d+)?px 96px \d+(\.\d+)?px$/, gap: "6px" }],
  ["#g-shortcut > button[aria-pressed]", { borderTopColor: T.mint, borderLeftColor: T.mint }],
  [".properties-fields", { display: "grid", gap: "7px" }],
  [
    "#g-position",
    {
      display: "flex",
      alignItems: "flex-end",
      gap: "5px",
      padding: "4px 6px 6px",
      ...box("solid", T.line),
      borderRadius: "5px",
      margin: "0px",
    },
  ],
  ["#g-position > legend", { color: T.text, paddingLeft: "3px", paddingRight: "3px" }],
  [
    "#g-position > label:first-of-type",
    { flexGrow: "1", flexShrink: "1", flexBasis: "0%", color: T.muted, fontSize: "11px" },
  ],
  ["#property-position-x", { display: "block", marginTop: "2px", padding: "3px 5px", appearance: "textfield" }],
  [".properties-color", { flexWrap: "wrap" }],
  ["#property-color-picker", { width: "42px", padding: "2px", cursor: "pointer" }],
  [
    "#g-model",
    {
      display: "flex",
      alignItems: "center",
      gap: "7px",
      padding: "3px 6px",
      minHeight: "28px",
      borderRadius: "4px",
      cursor: "default",
      userSelect: "none",
    },
  ],
  ["#g-selected", { backgroundColor: rgb("#3c5550"), color: rgb("#f5fff7") }],
  ["#g-inactive", { color: T.muted, fontStyle: "italic", opacity: "0.75" }],
  ["#g-drop", { outlineWidth: "1px", outlineStyle: "solid", outlineColor: T.mint, backgroundColor: rgb("#304941") }],
  ["#g-drop-inactive", { outlineWidth: "1px", outlineStyle: "solid", outlineColor: T.rose }],
  [
    "#g-model .explorer-toggle",
    { width: "18px", flexShrink: "0", borderTopWidth: "0px", backgroundColor: T.clear, padding: "0px", color: T.muted },
  ],
  ["#g-drop .explorer-toggle", { width: "18px", flexShrink: "0" }],
  [
    "#g-drop .explorer-icon",
    { width: "12px", height: "12px", flexShrink: "0", ...box("solid", rgb("#aabce9")), borderRadius: "2px" },
  ],
  [
    "#g-model .explorer-icon",
    { borderTopColor: T.mint, boxShadow: `${T.panel} 3px 3px 0px -1px, ${T.mint} 3px 3px 0px 0px` },
  ],
  [
    "#g-inactive .explorer-name",
    { minWidth: "0px", flexShrink: "1", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  ],
  [".explorer-empty", { padding: "8px", color: T.muted }],
];

describe("style rules", () => {
  let context;
  let page;
  before(async () => {
    ({ context, page } = await openScriptFree());
    await page.evaluate((generated) => {
      for (const [selector, html] of Object.entries(generated))
        document.querySelector(selector).insertAdjacentHTML("beforeend", html);
      for (const selector of [
        "#instance-fields",
        "#instance-inactive",
        "#instance-mesh-row",
        ".properties-fields",
        ".touch-controls",
        "#studio-member",
        "#explorer-root",
      ])
        document.querySelector(selector).hidden = false;
      document.getElementById("explorer-root").classList.add("drop-target");
      document.querySelector(".properties-empty").hidden = false;
      document.getElementById("touch-look").setAttribute("aria-pressed", "true");
    }, GENERATED);
  });
  after(() => context.close());

  test("computed styles of the page and of generated elements", async () => {
    const dialogs = ["studio-login-dialog", "studio-settings-dialog"];
    await page.evaluate((ids) => ids.forEach((id) => document.getElementById(id).showModal()), dialogs);
    const found = await page.evaluate(
      (rows) =>
        rows.map(([selector, props]) => {
          const el = document.querySelector(selector);
          if (!el) return [selector, null];
          const cs = getComputedStyle(el);
          return [
            selector,
            Object.fromEntries(
              Object.keys(props).map((p) => [p, (p.startsWith("--") ? cs.getPropertyValue(p) : cs[p]).trim()]),
            ),
          ];
        }),
      STYLES.map(([selector, props]) => [selector, Object.fromEntries(Object.keys(props).map((p) => [p, 0]))]),
    );
    await page.evaluate((ids) => ids.forEach((id) => document.getElementById(id).close()), dialogs);
    const wrong = [];
    found.forEach(([selector, actual], i) => {
      const expected = STYLES[i][1];
      if (!actual) return wrong.push(`${selector}: missing`);
      for (const [prop, want] of Object.entries(expected)) {
        const ok = want instanceof RegExp ? want.test(actual[prop]) : actual[prop] === want;
        if (!ok) wrong.push(`${selector} ${prop}: ${actual[prop]} (expected ${want})`);
      }
    });
    assert.deepEqual(wrong, []);
  });

  // [what, selector, how the state is reached, computed style in that state]
  const STATES = [
    ["hovered button", "#studio-toolbox", "hover", { backgroundColor: rgb("#384148") }],
    ["hovered summary", "#build-file-menu > summary", "hover", { backgroundColor: rgb("#384148") }],
    ["hovered explorer row", "#g-model", "hover", { backgroundColor: rgb("#31393e") }],
    [
      "keyboard focus",
      "#studio-toolbox",
      "tab",
      { outlineStyle: "solid", outlineWidth: "2px", outlineColor: T.mint, outlineOffset: "-2px" },
    ],
    ["hovered menu item", "#build-new", "open-file-menu", { backgroundColor: T.raised }],
    [
      "hovered primary action",
      "#studio-login-submit",
      "login-dialog",
      { backgroundColor: rgb("#b8e8cc"), color: T.ink },
    ],
    ["dialog backdrop", "#studio-login-dialog", "backdrop", { backgroundColor: rgb("#101615ba") }],
  ];

  test("hover, keyboard focus and backdrop", async () => {
    const wrong = [];
    for (const [what, selector, how, expected] of STATES) {
      if (how === "tab") {
        await page.locator(selector).evaluate((el) => el.previousElementSibling.focus());
        await page.keyboard.press("Tab");
      } else if (how === "open-file-menu") {
        await page.click("#build-file-menu > summary");
        await page.hover(selector);
      } else if (how === "login-dialog" || how === "backdrop") {
        await page.evaluate(() => document.getElementById("studio-login-dialog").showModal());
        if (how === "login-dialog") await page.hover(selector);
      } else {
        await page.hover(selector);
      }
      const actual = await page.locator(selector).evaluate(
        (el, [props, pseudo]) => {
          const cs = getComputedStyle(el, pseudo);
          return Object.fromEntries(props.map((p) => [p, cs[p]]));
        },
        [Object.keys(expected), how === "backdrop" ? "::backdrop" : null],
      );
      if (JSON.stringify(actual) !== JSON.stringify(expected)) wrong.push(`${what}: ${JSON.stringify(actual)}`);
      await page.evaluate(() => {
        document.getElementById("studio-login-dialog").close();
        document.getElementById("build-file-menu").open = false;
        document.activeElement?.blur();
      });
    }
    assert.deepEqual(wrong, []);
  });

  test("colour fieldset: the picker row spans the width, R, G and B share the next line", async () => {
    const boxes = await page.evaluate(() => {
      const r = (el) => {
        const b = el.getBoundingClientRect();
        return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
      };
      const fieldset = document.querySelector(".properties-color");
      const cs = getComputedStyle(fieldset);
      return {
        inner: {
          left: r(fieldset).left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft),
          right: r(fieldset).right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight),
        },
        row: r(document.querySelector(".property-color-picker")),
        text: (() => {
          const range = document.createRange();
          range.selectNodeContents(document.querySelector(".property-color-picker").firstChild);
          return r(range);
        })(),
        picker: r(document.getElementById("property-color-picker")),
        axes: ["r", "g", "b"].map((a) => r(document.getElementById(`property-color-${a}`).parentElement)),
      };
    });
    assert.equal(boxes.row.left, boxes.inner.left);
    assert.equal(boxes.row.right, boxes.inner.right);
    assert.equal(boxes.text.left, boxes.row.left, '"Pick color" on the left');
    assert.equal(boxes.picker.right, boxes.row.right, "the picker on the right");
    assert.equal(boxes.picker.right - boxes.picker.left, 42);
    for (const axis of boxes.axes) assert.ok(axis.top >= boxes.row.bottom, "R, G, B below the picker row");
    const widths = boxes.axes.map((a) => Math.round(a.right - a.left));
    assert.ok(
      widths.every((w) => w === widths[0]) && boxes.axes[0].left === boxes.inner.left,
      `equal shares: ${widths}`,
    );
  });
});

test("coarse pointers: narrower sidebar minimum, dynamic viewport height without minimum", async () => {
  const { context, page } = await openScriptFree({ hasTouch: true, viewport: { width: 1000, height: 600 } });
  try {
    assert.ok(await page.evaluate(() => matchMedia("(pointer: coarse)").matches));
    assert.equal((await rect(page, ".studio-sidebar")).width, 260);
    for (const [selector, prop, value] of [
      [".studio-toolbar", "padding", "5px 7px"],
      [".studio-toolbar", "gap", "4px"],
      [".studio-toolbar h1", "fontSize", "13px"],
      ["#explorer > .panel-heading", "minHeight", "30px"],
      ["#build-stage", "minHeight", "0px"],
    ]) {
      assert.equal(await style(page, selector, prop), value, `${selector} ${prop}`);
    }
    const explorer = await rect(page, "#explorer");
    assert.equal(
      explorer.height,
      (await rect(page, "#build-properties")).height,
      "the two panels share the height equally",
    );
    await page.setViewportSize({ width: 500, height: 250 });
    assert.equal((await rect(page, ".studio-sidebar")).width, 164);
    assert.equal((await rect(page, "#build-stage")).height, 250);
    assert.deepEqual(
      [(await rect(page, "#explorer")).height, (await rect(page, "#build-properties")).height],
      [75, 70],
    );
  } finally {
    await context.close();
  }
});

test("with its scripts running: no console error, nothing leaves the origin, structure kept", async () => {
  const { context, page, problems } = await openPage(browser, studio.url, { viewport: { width: 1230, height: 800 } });
  try {
    await page.waitForLoadState("networkidle");
    const counts = await page.evaluate(
      (ids) => ids.filter((id) => document.querySelectorAll(`[id="${id}"]`).length !== 1),
      IDS,
    );
    assert.deepEqual(counts, [], "every id still present once");
    assert.equal((await rect(page, ".studio-sidebar")).width, 310);
    saveArtifact("page-shell-1230x800.png", await page.screenshot());
    assert.deepEqual(problems.console, []);
    assert.deepEqual(problems.foreign, []);
  } finally {
    await context.close();
  }
});

// ---- images --------------------------------------------------------------------------

// Reads an 8-bit RGBA PNG without interlacing whose rows use filter type 0 (what the
// generator writes); anything else fails the test.
function readPng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let offset = 8;
  let header;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") header = body;
    if (type === "IDAT") data.push(body);
    offset += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([header[8], header[9], header[12]], [8, 6, 0], "8-bit RGBA, not interlaced");
  const raw = inflateSync(Buffer.concat(data));
  assert.equal(raw.length, height * (width * 4 + 1));
  const pixel = (x, y) => {
    const row = y * (width * 4 + 1);
    assert.equal(raw[row], 0);
    return [...raw.subarray(row + 1 + x * 4, row + 5 + x * 4)];
  };
  return { width, height, pixel, raw };
}

// Other zlib versions (Node 18's, Node 20's) compress the same pixels to other bytes.
function assertSameImage(actual, expected, message) {
  const a = readPng(actual);
  const e = readPng(expected);
  assert.deepEqual([a.width, a.height, a.raw], [e.width, e.height, e.raw], message);
}

describe("images", () => {
  test("cursor-arrow.png: 20 × 24 white arrow with a dark outline, tip at (1, 1)", () => {
    const bytes = readFileSync(path.join(ROOT, "app/cursor-arrow.png"));
    assertSameImage(bytes, drawCursor(), "the committed image is the generated one");
    const png = readPng(bytes);
    assert.deepEqual([png.width, png.height], [20, 24]);
    const kinds = new Set();
    for (let y = 0; y < 24; y++) {
      for (let x = 0; x < 20; x++) {
        const [r, g, b, a] = png.pixel(x, y);
        const kind = a === 0 ? "clear" : Math.min(r, g, b) > 240 ? "white" : Math.max(r, g, b) < 60 ? "dark" : "other";
        if (x === 0 || y === 0) assert.equal(kind, "clear", `(${x}, ${y}) is left of or above the tip`);
        if (x === 1 && y === 1) assert.equal(kind, "dark", "the tip");
        if (kind === "white") {
          // The white fill never touches the clear background directly.
          for (const [dx, dy] of [
            [1, 0],
            [-1, 0],
            [0, 1],
            [0, -1],
          ])
            assert.notEqual(png.pixel(x + dx, y + dy)[3], 0);
        }
        kinds.add(kind);
      }
    }
    assert.deepEqual([...kinds].sort(), ["clear", "dark", "white"]);
  });

  test("favicon.png: 96 × 96 RGBA mark with transparent corners", () => {
    const bytes = readFileSync(path.join(ROOT, "app/favicon.png"));
    assertSameImage(bytes, drawMark(96), "the committed image is the generated one");
    const png = readPng(bytes);
    assert.deepEqual([png.width, png.height], [96, 96]);
    assert.equal(png.pixel(0, 0)[3], 0);
    assert.equal(png.pixel(95, 95)[3], 0);
    assert.equal(png.pixel(48, 48)[3], 255);
  });

  test("draw-mark command line: icon sizes, and refusals that write nothing", () => {
    const dir = tempDir("qs-mark-");
    try {
      const script = path.join(ROOT, "scripts/draw-mark.mjs");
      for (const size of [16, 64]) {
        const out = path.join(dir, `mark-${size}.png`);
        execFileSync(process.execPath, [script, String(size), out]);
        const png = readPng(readFileSync(out));
        assert.deepEqual([png.width, png.height], [size, size]);
        assert.equal(png.pixel(0, 0)[3], 0);
        assert.equal(png.pixel(size >> 1, size >> 1)[3], 255);
      }
      for (const args of [["0", "a.png"], ["big", "b.png"], ["16"]]) {
        const run = spawnSync(process.execPath, [script, ...args.map((a, i) => (i === 1 ? path.join(dir, a) : a))], {
          encoding: "utf8",
        });
        assert.equal(run.status, 1, args.join(" "));
        assert.match(run.stderr, /^draw-mark: \S/);
        if (args[1]) assert.equal(existsSync(path.join(dir, args[1])), false);
      }
    } finally {
      removeDir(dir);
    }
  });
});
