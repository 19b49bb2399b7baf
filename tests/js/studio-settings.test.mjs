import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as tick } from 'node:timers/promises';
import { MOVEMENT, modifierOn, connectStudioSettings } from '../../app/studio-settings.js';

// Just enough of a document for the module: the elements it looks up, generated rows and badges.
class FakeElement {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.children = [];
    this.text = '';
    this.hidden = false;
    this.disabled = false;
    this.open = false;
    this.listeners = new Map();
  }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  removeAttribute(name) { this.attributes.delete(name); }
  append(...nodes) { this.children.push(...nodes); }
  get textContent() { return this.text + this.children.map((c) => c.textContent).join(''); }
  set textContent(value) { this.children = []; this.text = String(value); }
  addEventListener(type, listener) { this.listeners.set(type, [...(this.listeners.get(type) || []), listener]); }
  showModal() { this.open = true; }
  close() { this.open = false; }
}

const ACTION_IDS = [
  'forward', 'forwardAlt', 'left', 'leftAlt', 'backward', 'backwardAlt', 'right', 'rightAlt', 'up', 'down',
  'select', 'move', 'scale', 'rotate', 'group', 'ungroup', 'duplicate', 'turn', 'rename', 'undo', 'redo',
  'delete', 'clear', 'save', 'load', 'import', 'export', 'addPart', 'fullscreen', 'settings',
];

function fakeDocument() {
  const byId = new Map();
  for (const id of ['studio-settings', 'studio-settings-dialog', 'studio-settings-form', 'camera-settings',
    'modifier-settings', 'shortcut-settings', 'studio-settings-message', 'settings-reset', 'settings-cancel',
    'settings-apply', 'build-status']) byId.set(id, new FakeElement('div'));
  const badges = new Map(ACTION_IDS.map((id) => {
    const kbd = new FakeElement('kbd');
    kbd.setAttribute('data-shortcut', id);
    return [id, kbd];
  }));
  return {
    byId,
    badges,
    getElementById: (id) => byId.get(id) || null,
    createElement: (tag) => new FakeElement(tag),
    querySelectorAll: (selector) => {
      assert.equal(selector, '[data-shortcut]');
      return [...badges.values()];
    },
  };
}

// Connects the module to a fake page whose preferences read gives `reply` (a function
// returning a Response, or throwing), and waits for the read to end.
async function connect(reply) {
  const doc = fakeDocument();
  globalThis.document = doc;
  globalThis.fetch = async () => reply();
  const ops = connectStudioSettings({ onChange() {} });
  assert.equal(doc.byId.get('studio-settings').disabled, true);
  for (let i = 0; i < 50 && doc.byId.get('studio-settings').disabled; i++) await tick();
  assert.equal(doc.byId.get('studio-settings').disabled, false, 'the start-up read never ended');
  return { ops, doc, status: doc.byId.get('build-status').textContent };
}

const stored = (document) => connect(() => new Response(JSON.stringify(document), { status: 200 }));
const withBindings = (bindings) => stored({ bindings });

afterEach(() => {
  delete globalThis.document;
  delete globalThis.fetch;
});

const DEFAULT_CONTROLS = { mouse: 1, precision: 0.2, wheel: 2, movement: 6 };

describe('defaults and badges', () => {
  test('an empty stored document gives the defaults', async () => {
    const { ops, doc, status } = await stored({});
    assert.equal(status, '');
    assert.deepEqual({ ...ops.controls() }, DEFAULT_CONTROLS);
    const shown = Object.fromEntries([...doc.badges].map(([id, b]) => [id, b.hidden ? null : b.textContent]));
    assert.deepEqual(shown, {
      forward: 'W', forwardAlt: 'Arrow Up', left: 'A', leftAlt: 'Arrow Left', backward: 'S',
      backwardAlt: 'Arrow Down', right: 'D', rightAlt: 'Arrow Right', up: 'E', down: 'Q',
      select: '1', move: '2', scale: '3', rotate: '4', group: 'Ctrl+G', ungroup: 'Ctrl+U',
      duplicate: 'Ctrl+D', turn: 'Ctrl+R', rename: 'F2', undo: 'Ctrl+Z', redo: 'Ctrl+Y', delete: 'Delete',
      clear: 'Escape', save: 'Ctrl+S', load: 'Ctrl+L',
      import: null, export: null, addPart: null, fullscreen: null, settings: null,
    });
  });

  test('builds the dialog rows once, in table order', async () => {
    const { doc } = await stored({});
    const camera = doc.byId.get('camera-settings').children;
    assert.deepEqual(camera.map((label) => label.children[0].textContent), [
      'Mouse sensitivity', 'Precision speed multiplier', 'Scroll wheel speed (units per step)',
      'Movement speed (units per second)']);
    assert.deepEqual(camera.map(({ children: [, input] }) => ['min', 'max', 'step', 'required'].map((a) => input.getAttribute(a))),
      [['0.01', '20', '0.01', ''], ['0.01', '10', '0.01', ''], ['0', '100', '0.1', ''], ['0.1', '150', '0.1', '']]);
    const selects = doc.byId.get('modifier-settings').children.map((label) => label.children[1]);
    assert.deepEqual(selects.map((s) => s.getAttribute('name')), ['precision', 'extend', 'adjacent', 'center']);
    assert.deepEqual(selects[0].children.map((o) => [o.getAttribute('value'), o.textContent]),
      [['Ctrl', 'Ctrl'], ['Alt', 'Alt'], ['Shift', 'Shift'], ['Meta', 'Meta']]);
    const rows = doc.byId.get('shortcut-settings').children;
    assert.equal(rows.length, 30);
    const [label, key, clear] = rows[17].children;
    assert.equal(label.textContent, 'Rotate 90° around Y');
    assert.equal(key.getAttribute('aria-label'), 'Rotate 90° around Y shortcut');
    assert.equal(clear.getAttribute('aria-label'), 'Clear Rotate 90° around Y shortcut');
    assert.equal(clear.textContent, 'Clear');
  });
});

describe('valid shortcuts and their shown form', () => {
  const letters = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c) => ['Key' + c, c]);
  const digits = [...'0123456789'].map((d) => ['Digit' + d, d]);
  const keypad = [...'0123456789'].map((d) => ['Numpad' + d, 'Num ' + d]);
  const fKeys = Array.from({ length: 12 }, (_, i) => ['F' + (i + 1), 'F' + (i + 1)]);
  const SUPPORTED = [
    ...letters, ...digits, ...keypad, ...fKeys,
    ['NumpadAdd', 'Num Add'], ['NumpadSubtract', 'Num Subtract'], ['NumpadMultiply', 'Num Multiply'],
    ['NumpadDivide', 'Num Divide'], ['NumpadDecimal', 'Num Decimal'], ['NumpadEnter', 'Num Enter'],
    ['ArrowUp', 'Arrow Up'], ['ArrowDown', 'Arrow Down'], ['ArrowLeft', 'Arrow Left'], ['ArrowRight', 'Arrow Right'],
    ['Space', 'Space'], ['Tab', 'Tab'], ['Enter', 'Enter'], ['Escape', 'Escape'], ['Delete', 'Delete'],
    ['Backspace', 'Backspace'], ['Home', 'Home'], ['End', 'End'], ['PageUp', 'PageUp'], ['PageDown', 'PageDown'],
    ['Insert', 'Insert'], ['Backquote', '`'], ['Minus', '-'], ['Equal', '='], ['BracketLeft', '['],
    ['BracketRight', ']'], ['Backslash', '\\'], ['Semicolon', ';'], ['Quote', "'"], ['Comma', ','],
    ['Period', '.'], ['Slash', '/'],
  ];

  test('every supported key code binds, with and without modifiers', async () => {
    assert.equal(SUPPORTED.length, 90);
    for (const [code, shown] of SUPPORTED) {
      const { ops, doc } = await withBindings({ import: `Ctrl+Alt+${code}`, up: code === 'Tab' ? '' : code });
      assert.equal(doc.badges.get('import').textContent, `Ctrl+Alt+${shown}`, code);
      assert.equal(doc.badges.get('import').hidden, false);
      assert.equal(ops.action({ code, ctrlKey: true, altKey: true }), 'import', code);
      if (code !== 'Tab') assert.equal(doc.badges.get('up').textContent, shown, code);
    }
  });

  test('unsupported keys, malformed chords and forbidden forms fall back to the default', async () => {
    const cases = [
      ['import', 'CapsLock'], ['import', 'ContextMenu'], ['import', 'F13'], ['import', 'MediaPlayPause'],
      ['import', 'IntlBackslash'], ['import', 'ShiftLeft'], ['import', 'Ctrl+ControlLeft'], ['import', 'Unidentified'],
      ['import', 'Ctrl+Ctrl+KeyK'], ['import', 'Hyper+KeyK'], ['import', 'ctrl+KeyK'], ['import', 'KeyK+Ctrl'],
      ['import', 'Ctrl+'], ['import', '+KeyK'], ['import', 'Ctrl++KeyK'], ['import', ' KeyK'], ['import', 'keyk'],
      ['import', 'Tab'], ['import', 7], ['import', null], ['import', ['KeyK']],
      ['forward', 'Shift+KeyW'], ['forward', 'Shift+KeyX'], ['up', 'Meta+KeyE'], ['down', 'Tab'],
    ];
    for (const [id, binding] of cases) {
      const { doc } = await withBindings({ [id]: binding });
      const badge = doc.badges.get(id);
      const expected = id === 'import' ? null : { forward: 'W', up: 'E', down: 'Q' }[id];
      assert.equal(badge.hidden ? null : badge.textContent, expected, JSON.stringify([id, binding]));
    }
  });

  test('full modifier sets and Tab with a modifier are valid for commands', async () => {
    const { doc, ops } = await withBindings({ import: 'Ctrl+Alt+Shift+Meta+KeyK', export: 'Shift+Tab', addPart: 'Alt+Ctrl+KeyP' });
    assert.equal(doc.badges.get('import').textContent, 'Ctrl+Alt+Shift+Meta+K');
    assert.equal(doc.badges.get('export').textContent, 'Shift+Tab');
    assert.equal(ops.action({ code: 'KeyK', ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), 'import');
    assert.equal(ops.action({ code: 'Tab', shiftKey: true }), 'export');
    // Written out of the fixed order it is kept, but no key event can produce it.
    assert.equal(doc.badges.get('addPart').textContent, 'Alt+Ctrl+P');
    assert.equal(ops.action({ code: 'KeyP', ctrlKey: true, altKey: true }), null);
  });
});

describe('sanitising a stored document', () => {
  test('takes over valid members one by one', async () => {
    const { ops, doc, status } = await stored({
      controls: { mouse: 25, precision: 10, wheel: '5', movement: 0.1, extra: 3 },
      modifiers: { precision: 'Alt', extend: 'Super', adjacent: 'Meta', center: 'ctrl' },
      bindings: { save: '', load: 'F5', select: 'CapsLock', forward: 'Shift+KeyW', settings: 'Tab', bogus: 'KeyB' },
      extra: { anything: true },
    });
    assert.equal(status, '');
    assert.deepEqual({ ...ops.controls() }, { mouse: 1, precision: 10, wheel: 2, movement: 0.1 });
    assert.deepEqual(['precision', 'extend', 'adjacent', 'center'].map((role) => [
      ops.modifier({ altKey: true }, role), ops.modifier({ ctrlKey: true }, role), ops.modifier({ metaKey: true }, role)]),
    [[true, false, false], [false, true, false], [false, false, true], [false, true, false]]);
    assert.equal(doc.badges.get('save').hidden, true);
    assert.equal(ops.action({ code: 'KeyS', ctrlKey: true }), null);
    assert.equal(doc.badges.get('load').textContent, 'F5');
    assert.equal(doc.badges.get('select').textContent, '1');
    assert.equal(ops.direction('KeyW'), 'forward');
    assert.equal(doc.badges.get('settings').hidden, true);
  });

  test('camera bounds are inclusive', async () => {
    const low = await stored({ controls: { mouse: 0.01, precision: 0.01, wheel: 0, movement: 0.1 } });
    assert.deepEqual({ ...low.ops.controls() }, { mouse: 0.01, precision: 0.01, wheel: 0, movement: 0.1 });
    const high = await stored({ controls: { mouse: 20, precision: 10, wheel: 100, movement: 150 } });
    assert.deepEqual({ ...high.ops.controls() }, { mouse: 20, precision: 10, wheel: 100, movement: 150 });
    const out = await stored({ controls: { mouse: 0, precision: 10.01, wheel: -0.1, movement: 150.5 } });
    assert.deepEqual({ ...out.ops.controls() }, DEFAULT_CONTROLS);
  });

  test('answers that are no document give the defaults', async () => {
    const polluting = '{"__proto__":{"controls":{"mouse":5},"polluted":1},'
      + '"controls":{"__proto__":{"mouse":7},"constructor":{"prototype":{"polluted":1}}},'
      + '"bindings":{"__proto__":{"save":"KeyP"}}}';
    for (const body of ['[]', '[{"controls":{"mouse":3}}]', '"text"', '42', 'null', 'true', polluting,
      '{"controls":[3,3,3,3],"modifiers":"Alt","bindings":null}']) {
      const { ops, doc, status } = await connect(() => new Response(body, { status: 200 }));
      assert.equal(status, '', body);
      assert.deepEqual({ ...ops.controls() }, DEFAULT_CONTROLS, body);
      assert.equal(doc.badges.get('save').textContent, 'Ctrl+S', body);
      assert.equal(ops.action({ code: 'KeyP' }), null, body);
    }
    assert.equal(({}).polluted, undefined);
    assert.equal(({}).mouse, undefined);
  });

  test('a huge answer is read for its known members', async () => {
    const body = JSON.stringify({ padding: 'x'.repeat(4 << 20), controls: { mouse: 3 }, bindings: Object.fromEntries(
      Array.from({ length: 20000 }, (_, i) => ['unknown' + i, 'KeyK'])) });
    const { ops, status } = await connect(() => new Response(body, { status: 200 }));
    assert.equal(status, '');
    assert.equal(ops.controls().mouse, 3);
  });

  test('a failed read keeps the defaults and says so', async () => {
    for (const [name, reply] of [
      ['not JSON', () => new Response('{"controls":', { status: 200 })],
      ['host error', () => new Response("Couldn't open Studio settings.", { status: 503 })],
      ['no host', () => { throw new TypeError('Failed to fetch'); }],
    ]) {
      const { ops, doc, status } = await connect(reply);
      assert.equal(status, "Couldn't load settings. Using defaults.", name);
      assert.deepEqual({ ...ops.controls() }, DEFAULT_CONTROLS, name);
      assert.equal(doc.badges.get('load').textContent, 'Ctrl+L', name);
    }
  });
});

describe('lookups', () => {
  test('action matches exact chords of commands only', async () => {
    const { ops } = await stored({});
    const cases = [
      [{ code: 'KeyS', ctrlKey: true }, 'save'],
      [{ code: 'KeyS' }, null],
      [{ code: 'KeyS', ctrlKey: true, shiftKey: true }, null],
      [{ code: 'KeyS', metaKey: true }, null],
      [{ code: 'KeyW' }, null],
      [{ code: 'Escape' }, 'clear'],
      [{ code: 'F2' }, 'rename'],
      [{ code: 'Digit3' }, 'scale'],
      [{ code: 'Numpad1' }, 'select'],
      [{ code: 'Numpad2' }, 'move'],
      [{ code: 'Numpad3' }, 'scale'],
      [{ code: 'Numpad4' }, 'rotate'],
      [{ code: 'Numpad5' }, null],
      [{ code: 'Numpad0' }, null],
      [{ code: 'Numpad1', ctrlKey: true }, null],
      [{ code: 'CapsLock' }, null],
      [{ code: '' }, null],
    ];
    for (const [event, expected] of cases) assert.equal(ops.action(event), expected, JSON.stringify(event));
  });

  test('the keypad stands in for digits only while its own chord is unbound', async () => {
    const { ops } = await withBindings({ import: 'Numpad1', forward: 'Numpad2', select: 'Ctrl+Digit1', rotate: '', scale: 'Digit9' });
    assert.equal(ops.action({ code: 'Numpad1' }), 'import');
    assert.equal(ops.action({ code: 'Numpad2' }), null);
    assert.equal(ops.direction('Numpad2'), 'forward');
    assert.equal(ops.action({ code: 'Numpad1', ctrlKey: true }), 'select');
    assert.equal(ops.action({ code: 'Numpad3' }), null);
    assert.equal(ops.action({ code: 'Numpad4' }), null);
  });

  test('direction, canMove and modifier', async () => {
    const { ops } = await withBindings({ up: 'KeyW', down: 'Space', leftAlt: '' });
    assert.deepEqual(['KeyW', 'ArrowUp', 'KeyA', 'ArrowLeft', 'KeyD', 'KeyS', 'Space', 'KeyE', 'KeyQ', 'KeyX', '']
      .map((code) => ops.direction(code) ?? '-'),
    ['forward', 'forward', 'left', '-', 'right', 'backward', 'down', '-', '-', '-', '-']);
    assert.deepEqual([{}, { shiftKey: true }, { ctrlKey: true }, { altKey: true }, { metaKey: true },
      { shiftKey: true, altKey: true }].map((e) => ops.canMove(e)), [true, true, false, false, false, false]);
    assert.equal(ops.modifier({ ctrlKey: true }, 'extend'), true);
    assert.equal(ops.modifier({ shiftKey: true }, 'extend'), false);
    assert.equal(ops.modifier({ shiftKey: true }, 'toString'), false);
    assert.equal(ops.modifier({ shiftKey: true }, 'nothing'), false);
  });

  test('canMove follows the precision modifier', async () => {
    const { ops } = await stored({ modifiers: { precision: 'Alt' } });
    assert.equal(ops.canMove({ altKey: true }), true);
    assert.equal(ops.canMove({ shiftKey: true }), false);
  });

  test('modifierOn and MOVEMENT', () => {
    const event = { ctrlKey: true, altKey: false, shiftKey: true, metaKey: false };
    assert.deepEqual(['Ctrl', 'Alt', 'Shift', 'Meta', 'ctrl', 'Control', 'ctrlKey', 'toString', '']
      .map((name) => modifierOn(event, name)), [true, false, true, false, false, false, false, false, false]);
    assert.equal(modifierOn({ metaKey: true }, 'Meta'), true);
    assert.deepEqual(JSON.parse(JSON.stringify(MOVEMENT)), {
      forward: ['forward', 'forwardAlt'], left: ['left', 'leftAlt'], right: ['right', 'rightAlt'],
      backward: ['backward', 'backwardAlt'], down: ['down'], up: ['up'],
    });
  });
});
