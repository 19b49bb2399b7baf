// Shared end-to-end helpers: a studio served by build/<preset>/studio-serve, and
// Debian's Chromium driven by playwright-core (never a downloaded browser).
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BUILD_DIR = process.env.QS_BUILD_DIR || path.join(ROOT, "build/linux");
export const ARTIFACTS = path.join(ROOT, "build/test-artifacts");

// Every folder made here goes when the test process ends, also where a test left it.
const madeDirs = new Set();
process.on("exit", () => {
  for (const dir of madeDirs) removeDir(dir);
});

export function tempDir(prefix = "qs-e2e-") {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  madeDirs.add(dir);
  return dir;
}

// A fresh root holding a program's own data, config, home and cache folders (its
// XDG_DATA_HOME, XDG_CONFIG_HOME, HOME and XDG_CACHE_HOME; Mesa takes its shader cache's
// place from XDG_CACHE_HOME, else from the user's entry in the password file, never HOME).
export function userDirs(prefix = "qs-window-") {
  const root = tempDir(prefix);
  const dirs = {
    root,
    data: path.join(root, "data"),
    config: path.join(root, "config"),
    home: path.join(root, "home"),
    cache: path.join(root, "cache"),
  };
  for (const d of [dirs.data, dirs.config, dirs.home, dirs.cache]) mkdirSync(d);
  return dirs;
}

// Studios and browsers still running when a test file's tests are over: a test that failed
// before its own clean-up would otherwise keep them, and with them the file, alive (Node
// before 20.14 has no --test-force-exit). Only under the test runner: benchmarks that import
// this module stop their own.
const running = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  const { after } = await import("node:test");
  after(async () => {
    for (const end of [...running]) await end().catch(() => {});
  });
}

// Hang guards of the harness's own waits, far above what a loaded machine needs.
const START_LIMIT_MS = 30000;
const STOP_LIMIT_MS = 15000;

// Resolves with `promise`'s value, or rejects with "timed out waiting for WHAT" after
// `limitMs`, so that a wait that never ends fails its test and says what it waited for.
export function withinLimit(what, promise, limitMs) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${limitMs} ms waiting for ${what}`)), limitMs);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A studio started without a site of its own proxies to a closed port on this machine, so
// that a page call that reaches the proxy (a mesh search) fails here instead of looking up
// the built-in site's name.
const NO_SITE = ["--site", "https://127.0.0.1:1"];

// Starts studio-serve; resolves with { url, dataDir, proc, stop() }.
export async function startStudio({ dataDir = tempDir(), args = [] } = {}) {
  if (!args.some((a) => a === "--site" || a.startsWith("--site="))) args = [...args, ...NO_SITE];
  const proc = spawn(path.join(BUILD_DIR, "studio-serve"), [dataDir, ...args], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const printed = new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.once("line", (line) => resolve(line.trim()));
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`studio-serve exited with ${code}`)));
  });
  let url;
  try {
    url = await withinLimit("studio-serve to print its address", printed, START_LIMIT_MS);
  } catch (e) {
    proc.kill("SIGKILL");
    throw e;
  }
  let stopped;
  // Closing its input ends studio-serve; one that outlives the limit is killed and the
  // stop fails.
  const stop = () => {
    stopped ??= withinLimit(
      "studio-serve to exit after its input closed",
      new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve(proc.exitCode);
        proc.once("exit", (code) => resolve(code));
        proc.stdin.end();
      }),
      STOP_LIMIT_MS,
    ).catch((e) => {
      proc.kill("SIGKILL");
      throw e;
    });
    return stopped;
  };
  const end = () => stop();
  running.add(end);
  proc.once("exit", () => running.delete(end));
  return { url, dataDir, proc, stop };
}

export const CHROMIUM_ARGS = [
  "--use-angle=swiftshader",
  "--enable-unsafe-swiftshader",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Chromium writes outside its temporary profile too (crash reports under
// ~/.config/chromium, an NSS store under ~/.pki): its home and XDG folders are a temporary
// folder of its own, removed with the browser.
export async function launchBrowser(options = {}) {
  const home = tempDir("qs-chromium-");
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      XDG_DATA_HOME: path.join(home, "data"),
    },
    ...options,
  });
  const end = () => browser.close();
  running.add(end);
  browser.on("disconnected", () => {
    running.delete(end);
    removeDir(home);
  });
  if (APP_SOURCE) {
    const newContext = browser.newContext.bind(browser);
    browser.newContext = async (contextOptions) => {
      const context = await newContext(contextOptions);
      await context.route(
        (u) => appSourceFile(u) !== null,
        async (route) => {
          const { body, type } = readAppSource(route.request().url());
          await route.fulfill({ status: 200, body, headers: { "Content-Type": type, "Cache-Control": "no-store" } });
        },
      );
      return context;
    };
  }
  return browser;
}

// Development aid: with QS_APP_SOURCE=1 the browser takes the page's own files from app/
// in this tree instead of the copy compiled into studio-serve, so page work needs no
// rebuild. The test run never sets it: it tests the compiled-in tree.
const APP_SOURCE = process.env.QS_APP_SOURCE === "1";
const TYPES = {
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".html": "text/html",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

function appSourceFile(u) {
  const { hostname, pathname } = new URL(String(u));
  if (hostname !== "127.0.0.1") return null;
  const parts = pathname.split("/");
  if (parts.length < 3) return null;
  const rel = parts.slice(2).join("/") || "index.html";
  if (rel.startsWith("vendor/") || rel.startsWith("service/") || rel.includes("..")) return null;
  const file = path.join(ROOT, "app", rel);
  try {
    return statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// The source body of an app file addressed by `url`, or null when the source mode is off.
export function readAppSource(url) {
  if (!APP_SOURCE) return null;
  const file = appSourceFile(url);
  if (!file) return null;
  return { body: readFileSync(file), type: TYPES[path.extname(file)] ?? "application/octet-stream" };
}

// Pages of one studio follow each other in the tests, and each would be offered the unsaved
// work of the one before: outside the recovery tests the page's recovery calls are answered
// here ("no copies", "kept"), so no offer shows and no copy is written.
export function withoutRecovery(context) {
  return context.route(
    (u) => u.pathname.endsWith("/service/recovery"),
    (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"copies":[],"unreadable":0}' }),
  );
}

// Opens a page and records console errors, page errors and requests that leave `url`'s origin.
export async function openPage(browser, url, { viewport = { width: 1000, height: 700 }, ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  await withoutRecovery(context);
  const page = await context.newPage();
  const problems = watchPage(page, url);
  await page.goto(url);
  return { context, page, problems };
}

// Records the page's console errors, page errors and requests that leave `url`'s origin.
export function watchPage(page, url) {
  const origin = new URL(url).origin;
  const problems = { console: [], foreign: [] };
  page.on("console", (m) => {
    if (m.type() === "error") problems.console.push(m.text());
  });
  page.on("pageerror", (e) => problems.console.push(String(e)));
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:")) problems.foreign.push(u);
  });
  return problems;
}

export function saveArtifact(name, data) {
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(path.join(ARTIFACTS, name), data);
}

// A browser's helper processes outlive the program that started them by a moment and may
// still be writing their caches into the folder, so removal retries; a folder that still
// cannot go is left behind with a warning rather than failing the test that used it.
export function removeDir(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch (e) {
    process.emitWarning(`could not remove ${dir}: ${e.message}`);
  }
}

// Standard deviation of a region of a screenshot, 0 for a flat area: of its grey, or of
// one colour channel ("B") where two colours differ mostly in that channel.
export function regionSpread(shot, { width, height, left, top }, channel) {
  const pick = channel ? ["-channel", channel, "-separate"] : ["-colorspace", "gray"];
  const out = execFileSync(
    "/usr/bin/convert",
    [
      shot,
      "-crop",
      `${width}x${height}+${left}+${top}`,
      "+repage",
      ...pick,
      "-format",
      "%[fx:standard_deviation]",
      "info:",
    ],
    { encoding: "utf8" },
  );
  return Number(out);
}

// Polls `probe` until it gives a truthy value and answers that value; a hang guard, not a
// timing check. `detail` adds what the caller knows to the time-out's message.
export async function pollUntil(what, probe, { limitMs = 90000, every = 150, detail } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${detail ? `; ${detail()}` : ""}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
