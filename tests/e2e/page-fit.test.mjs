// The page at every window size the studio allows, at 100 %, 150 % and 200 % display
// scaling: the toolbar wraps inside the window, menus and dialogs fit it, and interface
// text is not selectable. Layout is judged by the page's own geometry (page-geometry.mjs),
// the same report the real-window test reads.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, removeDir, saveArtifact, startStudio } from "./harness.mjs";
import { layoutReport } from "./page-geometry.mjs";

// The window's default and minimum outer sizes in device pixels.
const WINDOWS = [
  [1230, 800],
  [680, 460],
];
const SCALES = [1, 1.5, 2];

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

const report = (page) => page.evaluate(layoutReport);

// Waits until `condition`, an expression about the report `r`, holds; returns the report.
// A report taken while the page is still starting may throw: that counts as not yet.
async function settled(page, condition, what) {
  const probe = `(() => { try { return ((r) => ${condition})((${layoutReport.toString()})()); } catch (e) { window.__lastReportError = String(e); return false; } })()`;
  await page.waitForFunction(probe, null, { polling: 50, timeout: 60000 }).catch(async () => {
    const last = await page.evaluate(() => window.__lastReportError).catch(() => undefined);
    throw new Error(`timed out waiting for ${what}${last ? ` (last report failed: ${last})` : ""}`);
  });
  return report(page);
}

async function clickCentre(page, selector) {
  const r = await page.locator(selector).boundingBox();
  await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
}

describe("window sizes and display scaling", () => {
  for (const scale of SCALES) {
    for (const [w, h] of WINDOWS) {
      const viewport = { width: Math.floor(w / scale), height: Math.floor(h / scale) };
      test(`${w} × ${h} at ${scale * 100} % (${viewport.width} × ${viewport.height} CSS px)`, async (t) => {
        const { page, context, problems } = await openPage(browser, studio.url, { viewport, deviceScaleFactor: scale });
        t.after(async () => {
          if (t.passed === false)
            saveArtifact(`page-fit-${viewport.width}x${viewport.height}.png`, await page.screenshot());
          await context.close();
        });
        const shell = await settled(page, "r.settingsReady", "the settings to load");
        assert.deepEqual(shell.problems, []);
        assert.deepEqual(shell.viewport, [viewport.width, viewport.height]);

        await clickCentre(page, "#build-file-menu > summary");
        const menu = await settled(page, "r.menu === 'build-file-menu'", "the File menu");
        assert.deepEqual(menu.problems, []);
        await page.keyboard.press("Escape");
        await settled(page, "r.menu === null", "the File menu to close");

        // Settings, with the longest chord there is on one key button.
        await clickCentre(page, "#studio-settings");
        const settings = await settled(page, "r.dialog === 'studio-settings-dialog'", "Settings");
        assert.deepEqual(settings.problems, []);
        assert.equal(settings.dialogScrolls, false, "Apply is in view without scrolling");
        await page.getByRole("button", { name: "Group shortcut", exact: true }).click();
        await page.keyboard.press("Control+Alt+Shift+Meta+F12");
        await page.waitForFunction(() =>
          /F12/.test(document.querySelector('[aria-label="Group shortcut"]').textContent),
        );
        const chord = await report(page);
        assert.deepEqual(chord.problems, []);
        await page.keyboard.press("Escape");
        await settled(page, "r.dialog === null", "Settings to close");

        for (const [button, dialog] of [
          ["#studio-login", "studio-login-dialog"],
          ["#studio-toolbox", "studio-toolbox-dialog"],
          ["#studio-help", "studio-help-dialog"],
        ]) {
          await clickCentre(page, button);
          const open = await settled(page, `r.dialog === '${dialog}'`, dialog);
          assert.deepEqual(open.problems, [], dialog);
          await page.keyboard.press("Escape");
          await settled(page, "r.dialog === null", `${dialog} to close`);
        }
        // These two need an account to open from the page; their layout is the point here.
        for (const dialog of ["studio-game-name", "studio-game-picker"]) {
          await page.evaluate((id) => document.getElementById(id).showModal(), dialog);
          const open = await report(page);
          assert.equal(open.dialog, dialog);
          assert.deepEqual(open.problems, [], dialog);
          await page.evaluate((id) => document.getElementById(id).close(), dialog);
        }
        // The Toolbox searches on opening; this studio has no game site behind it.
        assert.deepEqual(
          problems.console.filter((m) => !/status of 502/.test(m)),
          [],
        );
      });
    }
  }
});

test("interface text is not selectable; fields and the status line are", async (t) => {
  const { page, context } = await openPage(browser, studio.url, { viewport: { width: 900, height: 600 } });
  t.after(() => context.close());
  await page.waitForSelector("#studio-settings:not([disabled])");
  const selected = () => page.evaluate(() => String(window.getSelection()));

  // Ctrl+A with the viewport focused.
  await clickCentre(page, "#build-viewport");
  await page.keyboard.press("Control+A");
  assert.doesNotMatch(await selected(), /Quarro Studio|File|New Game|Rotate|Explorer|Properties|Log in/);
  await page.evaluate(() => {
    window.getSelection().removeAllRanges();
    document.getElementById("build-status").textContent = "Status words.";
  });

  // A drag across the sidebar and the toolbar.
  const from = await page.locator("#explorer-title").boundingBox();
  const to = await page.locator(".studio-sidebar").boundingBox();
  await page.mouse.move(from.x + 2, from.y + 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width - 4, to.y + to.height - 4, { steps: 5 });
  await page.mouse.up();
  assert.equal(await selected(), "");

  // The status line and a text field still select.
  const status = await page.locator("#build-status").boundingBox();
  await page.mouse.move(status.x + 1, status.y + status.height / 2);
  await page.mouse.down();
  await page.mouse.move(status.x + status.width + 20, status.y + status.height / 2, { steps: 5 });
  await page.mouse.up();
  assert.equal(await selected(), "Status words.");

  await page.click("#studio-login");
  await page.keyboard.type("ada_lovelace");
  await page.keyboard.press("Control+A");
  assert.deepEqual(
    await page.evaluate(() => {
      const field = document.activeElement;
      return [field.name, field.selectionStart, field.selectionEnd];
    }),
    ["username", 0, 12],
  );
});
