// The transform tools in the real page: modes, the gizmo, move, scale and rotate drags with
// the real mouse, cancelling, the quarter turn, and events in unusual orders.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStudio, launchBrowser } from './harness.mjs';
import { openEditor, tick, load, part, pose, status, selectedIds, until, drawAndRead, pixel } from './editor-support.mjs';

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const near = (actual, expected, epsilon = 1e-9, what = '') =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${what} ${actual} is not ${expected} (±${epsilon})`);
const nearList = (actual, expected, epsilon = 1e-9, what = '') => {
  assert.equal(actual.length, expected.length, what);
  actual.forEach((value, i) => near(value, expected[i], epsilon, `${what}[${i}]`));
};

// Loads `instances`, selects `ids`, puts the camera, switches the mode by its shortcut.
async function setUp(instances, ids, mode, camera = [[0, 1, 10], 0, 0]) {
  await page.mouse.up({ button: 'left' });
  await page.mouse.up({ button: 'right' });
  await page.keyboard.up('Control');
  await page.evaluate(() => window.__editor.resetInput());
  await load(page, instances);
  await pose(page, ...camera);
  await page.evaluate((list) => window.__editor.setSelection(list), ids);
  await page.locator('#build-viewport').focus();
  await page.keyboard.press({ select: 'Digit1', move: 'Digit2', scale: 'Digit3', rotate: 'Digit4' }[mode]);
  await page.mouse.move(1, 1);
  await tick(page);
}

// Blocks (position, size, rotation) of the given ids, straight from the meshes.
function blocks(ids) {
  return page.evaluate((list) => list.map((id) => window.__editor.readBlock(window.__editor.nodes.get(id).mesh).slice(0, 10)), ids);
}

// Screen facts of the gizmo as drawn in the last frame: its pivot and scale, the client
// position of a point given in gizmo units along the handle's axis, and pixels per world unit
// along a direction at the pivot.
function gizmoPoint(axis, sign, units) {
  return page.evaluate(([a, s, u]) => {
    const { scene, camera, THREE } = window.__editor;
    const gizmo = scene.getObjectByName('Build transform handles');
    const canvas = document.getElementById('build-viewport');
    const box = canvas.getBoundingClientRect();
    const local = new THREE.Vector3().setComponent(a, s * u);
    const world = local.applyMatrix4(gizmo.matrixWorld);
    const v = world.clone().project(camera);
    return {
      x: box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth,
      y: box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight,
      scale: gizmo.scale.x,
      pivot: gizmo.position.toArray(),
      visible: gizmo.visible,
    };
  }, [axis, sign, units]);
}

async function drag(from, path, { before: pre, after: post } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  if (pre) await pre();
  for (const point of path) await page.mouse.move(point.x, point.y);
  if (post) await post();
  await page.mouse.up();
  await tick(page);
}

const history = () => page.evaluate(() => [window.__editor.undoHistory.length, window.__editor.editCount]);
const dragging = () => page.evaluate(() => window.__editor.tools.active());

test('modes: buttons, pressed state, label, shortcuts; handles only with a selection outside select mode', async () => {
  await setUp([part(0, 1, 0, { id: 'a' })], [], 'select');
  const state = () => page.evaluate(() => {
    const { scene } = window.__editor;
    window.__editor.scheduleDraw();
    window.__tick(0);
    const gizmo = scene.getObjectByName('Build transform handles');
    return {
      pressed: [...document.querySelectorAll('[data-build-mode]')].map((b) => b.getAttribute('aria-pressed')),
      label: document.getElementById('build-active-mode').textContent,
      gizmo: gizmo.visible,
      groups: gizmo.children.filter((g) => g.visible).map((g) => g.name),
      focus: document.activeElement?.id,
    };
  });
  assert.deepEqual(await state(), { pressed: ['true', 'false', 'false', 'false'], label: 'Select', gizmo: false, groups: ['move', 'scale', 'rotate'], focus: 'build-viewport' });

  const steps = [
    ['button', 'rotate', ['false', 'false', 'false', 'true'], 'Rotate'],
    ['key', 'Digit2', ['false', 'true', 'false', 'false'], 'Move'],
    ['button', 'scale', ['false', 'false', 'true', 'false'], 'Scale'],
    ['key', 'Digit4', ['false', 'false', 'false', 'true'], 'Rotate'],
    ['key', 'Digit1', ['true', 'false', 'false', 'false'], 'Select'],
    ['button', 'move', ['false', 'true', 'false', 'false'], 'Move'],
  ];
  for (const [how, what, pressed, label] of steps) {
    if (how === 'button') await page.locator(`[data-build-mode="${what}"]`).click();
    else await page.keyboard.press(what);
    const now = await state();
    assert.deepEqual([now.pressed, now.label, now.focus], [pressed, label, 'build-viewport'], `${how} ${what}`);
    assert.equal(now.gizmo, false, 'nothing selected: no handles');
  }
  await page.evaluate(() => window.__editor.setSelection(['a']));
  for (const [key, groups] of [['Digit2', ['move']], ['Digit3', ['scale']], ['Digit4', ['rotate']]]) {
    await page.keyboard.press(key);
    const now = await state();
    assert.deepEqual([now.gizmo, now.groups], [true, groups], key);
  }
  await page.keyboard.press('Digit1');
  assert.equal((await state()).gizmo, false, 'select mode: no handles');
});
