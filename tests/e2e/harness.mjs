// Shared end-to-end helpers: a studio served by build/<preset>/studio-serve, and
// Debian's Chromium driven by playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD_DIR = process.env.QS_BUILD_DIR || path.join(ROOT, 'build/linux');
export const ARTIFACTS = path.join(ROOT, 'build/test-artifacts');

export function tempDir(prefix = 'qs-e2e-') {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// Starts studio-serve; resolves with { url, dataDir, proc, stop() }.
export async function startStudio({ dataDir = tempDir(), args = [] } = {}) {
  const proc = spawn(path.join(BUILD_DIR, 'studio-serve'), [dataDir, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.once('line', (line) => resolve(line.trim()));
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`studio-serve exited with ${code}`)));
  });
  let stopped;
  const stop = () => {
    stopped ??= new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve(proc.exitCode);
      proc.once('exit', (code) => resolve(code));
      proc.stdin.end();
    });
    return stopped;
  };
  return { url, dataDir, proc, stop };
}

export const CHROMIUM_ARGS = [
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function launchBrowser(options = {}) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, ...options });
}

// Opens a page and records console errors, page errors and requests that leave `url`'s origin.
export async function openPage(browser, url, { viewport = { width: 1000, height: 700 }, ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  const page = await context.newPage();
  const problems = watchPage(page, url);
  await page.goto(url);
  return { context, page, problems };
}

// Records the page's console errors, page errors and requests that leave `url`'s origin.
export function watchPage(page, url) {
  const origin = new URL(url).origin;
  const problems = { console: [], foreign: [] };
  page.on('console', (m) => { if (m.type() === 'error') problems.console.push(m.text()); });
  page.on('pageerror', (e) => problems.console.push(String(e)));
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin + '/') && !u.startsWith('data:') && !u.startsWith('blob:')) problems.foreign.push(u);
  });
  return problems;
}

export function saveArtifact(name, data) {
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(path.join(ARTIFACTS, name), data);
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
