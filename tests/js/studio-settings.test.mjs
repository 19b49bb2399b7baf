import { test, describe, afterEach } from "node:test";
import assert from "node:assert/strict";
import { setImmediate as tick } from "node:timers/promises";
import { MOVEMENT, modifierOn, connectStudioSettings } from "../../app/studio-settings.js";
import { mergeDocument } from "../../app/studio-service.js";

// Just enough of a document for the module: the elements it looks up, generated rows and badges.
class FakeElement {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.children = [];
    this.text = "";
    this.hidden = false;
    this.disabled = false;
    this.open = false;
    this.listeners = new Map();
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join("");
  }
  set textContent(value) {
    this.children = [];
    this.text = String(value);
  }
  addEventListener(type, listener) {
    this.listeners.set(type, [...(this.listeners.get(type) || []), listener]);
  }
  // Dispatches an event to this element's own listeners and answers the event afterwards.
  dispatch(type, init = {}) {
    const event = {
      type,
      target: this,
      defaultPrevented: false,
      propagationStopped: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
      stopPropagation() {
        this.propagationStopped = true;
      },
      ...init,
    };
    for (const listener of this.listeners.get(type) || []) listener(event);
    return event;
  }
  showModal() {
    this.open = true;
  }
  close() {
    if (!this.open) return;
    this.open = false;
    this.dispatch("close");
  }
}

const ACTION_IDS = [
  "forward",
  "forwardAlt",
  "left",
  "leftAlt",
  "backward",
  "backwardAlt",
  "right",
  "rightAlt",
  "up",
  "down",
  "select",
  "move",
  "scale",
  "rotate",
  "group",
  "ungroup",
  "duplicate",
  "turn",
  "rename",
  "undo",
  "redo",
  "delete",
  "clear",
  "save",
  "load",
  "import",
  "export",
  "addPart",
  "fullscreen",
  "settings",
  "frame",
  "snap",
  "copy",
  "cut",
  "paste",
  "selectAll",
  "redoAlt",
  "help",
];

function fakeDocument() {
  const byId = new Map();
  for (const id of [
    "studio-settings",
    "studio-settings-dialog",
    "studio-settings-form",
    "camera-settings",
    "modifier-settings",
    "shortcut-settings",
    "studio-settings-message",
    "settings-reset",
    "settings-cancel",
    "settings-apply",
    "build-status",
    "build-snap",
    "snap-settings",
    "controls-help",
  ])
    byId.set(id, new FakeElement("div"));
  const badges = new Map(
    ACTION_IDS.map((id) => {
      const kbd = new FakeElement("kbd");
      kbd.setAttribute("data-shortcut", id);
      return [id, kbd];
    }),
  );
  return {
    byId,
    badges,
    getElementById: (id) => byId.get(id) || null,
    createElement: (tag) => new FakeElement(tag),
    querySelectorAll: (selector) => {
      assert.equal(selector, "[data-shortcut]");
      return [...badges.values()];
    },
  };
}

// Connects the module to a fake page whose preferences read gives `reply` (a function
// returning a Response, or throwing), and waits for the read to end.
async function connect(reply, onChange = () => {}) {
  const doc = fakeDocument();
  globalThis.document = doc;
  globalThis.fetch = async (url, init) => reply(url, init);
  const ops = connectStudioSettings({ onChange });
  assert.equal(doc.byId.get("studio-settings").disabled, true);
  for (let i = 0; i < 50 && doc.byId.get("studio-settings").disabled; i++) await tick();
  assert.equal(doc.byId.get("studio-settings").disabled, false, "the start-up read never ended");
  return { ops, doc, status: doc.byId.get("build-status").textContent };
}

const stored = (document) => connect(() => new Response(JSON.stringify(document), { status: 200 }));
const withBindings = (bindings) => stored({ bindings });

afterEach(() => {
  delete globalThis.document;
  delete globalThis.fetch;
});

const DEFAULT_CONTROLS = { mouse: 1, precision: 0.2, wheel: 2, movement: 6 };

describe("defaults and badges", () => {
  test("an empty stored document gives the defaults", async () => {
    const { ops, doc, status } = await stored({});
    assert.equal(status, "");
    assert.deepEqual({ ...ops.controls() }, DEFAULT_CONTROLS);
    const shown = Object.fromEntries([...doc.badges].map(([id, b]) => [id, b.hidden ? null : b.textContent]));
    assert.deepEqual(shown, {
      forward: "W",
      forwardAlt: "Arrow Up",
      left: "A",
      leftAlt: "Arrow Left",
      backward: "S",
      backwardAlt: "Arrow Down",
      right: "D",
      rightAlt: "Arrow Right",
      up: "E",
      down: "Q",
      select: "1",
      move: "2",
      scale: "3",
      rotate: "4",
      group: "Ctrl+G",
      ungroup: "Ctrl+U",
      duplicate: "Ctrl+D",
      turn: "Ctrl+R",
      rename: "F2",
      undo: "Ctrl+Z",
      redo: "Ctrl+Y",
      delete: "Delete",
      clear: "Escape",
      save: "Ctrl+S",
      load: "Ctrl+L",
      import: null,
      export: null,
      addPart: null,
      fullscreen: null,
      settings: null,
      frame: "F",
      snap: null,
      copy: "Ctrl+C",
      cut: "Ctrl+X",
      paste: "Ctrl+V",
      selectAll: "Ctrl+A",
      redoAlt: "Ctrl+Shift+Z",
      help: "F1",
    });
  });

  test("an action added later keeps its default unless a stored binding already uses that key", async () => {
    const { ops } = await stored({ bindings: { duplicate: "Ctrl+KeyC", settings: "F1", paste: "" } });
    const cases = [
      [{ code: "KeyC", ctrlKey: true }, "duplicate"],
      [{ code: "F1" }, "settings"],
      [{ code: "KeyV", ctrlKey: true }, null],
      [{ code: "KeyX", ctrlKey: true }, "cut"],
      [{ code: "KeyZ", ctrlKey: true, shiftKey: true }, "redoAlt"],
    ];
    for (const [event, expected] of cases) assert.equal(ops.action(event), expected, event.code);
    const shortcuts = Object.fromEntries(ops.describe().actions.map((a) => [a.id, a.shortcut]));
    assert.deepEqual([shortcuts.copy, shortcuts.help, shortcuts.paste, shortcuts.cut], ["", "", "", "Ctrl+X"]);
  });

  test("builds the dialog rows once, when the dialog first opens, in table order", async () => {
    const { ops, doc } = await stored({});
    // None before: the first frame never shows them.
    assert.equal(doc.byId.get("shortcut-settings").children.length, 0);
    ops.open();
    doc.byId.get("studio-settings-dialog").close();
    ops.open();
    const camera = doc.byId.get("camera-settings").children;
    assert.deepEqual(
      camera.map((label) => label.children[0].textContent),
      [
        "Mouse sensitivity",
        "Precision speed multiplier",
        "Scroll wheel speed (units per step)",
        "Movement speed (units per second)",
      ],
    );
    assert.deepEqual(
      camera.map(({ children: [, input] }) => ["min", "max", "step", "required"].map((a) => input.getAttribute(a))),
      [
        ["0.01", "20", "0.01", ""],
        ["0.01", "10", "0.01", ""],
        ["0", "100", "0.1", ""],
        ["0.1", "150", "0.1", ""],
      ],
    );
    const selects = doc.byId.get("modifier-settings").children.map((label) => label.children[1]);
    assert.deepEqual(
      selects.map((s) => s.getAttribute("name")),
      ["precision", "extend", "adjacent", "center", "snap", "orbit"],
    );
    assert.deepEqual(
      selects[0].children.map((o) => [o.getAttribute("value"), o.textContent]),
      [
        ["Ctrl", "Ctrl"],
        ["Alt", "Alt"],
        ["Shift", "Shift"],
        ["Meta", "Meta"],
      ],
    );
    const rows = doc.byId.get("shortcut-settings").children;
    assert.equal(rows.length, 38);
    const [label, key, clear] = rows[17].children;
    assert.equal(label.textContent, "Rotate 90° around Y");
    assert.equal(key.getAttribute("aria-label"), "Rotate 90° around Y shortcut");
    assert.equal(clear.getAttribute("aria-label"), "Clear Rotate 90° around Y shortcut");
    assert.equal(clear.textContent, "Clear");
    // The key buttons read the bindings in force.
    assert.equal(key.textContent, "Ctrl+R");
    assert.equal(rows[29].children[1].textContent, "—");
    // The actions added later follow the first thirty.
    assert.deepEqual(
      rows.slice(30).map((row) => [row.children[0].textContent, row.children[1].textContent]),
      [
        ["Frame selection", "F"],
        ["Toggle snapping", "—"],
        ["Copy", "Ctrl+C"],
        ["Cut", "Ctrl+X"],
        ["Paste", "Ctrl+V"],
        ["Select all", "Ctrl+A"],
        ["Redo (alternate)", "Ctrl+Shift+Z"],
        ["Show help", "F1"],
      ],
    );
  });
});

describe("valid shortcuts and their shown form", () => {
  const letters = [..."ABCDEFGHIJKLMNOPQRSTUVWXYZ"].map((c) => ["Key" + c, c]);
  const digits = [..."0123456789"].map((d) => ["Digit" + d, d]);
  const keypad = [..."0123456789"].map((d) => ["Numpad" + d, "Num " + d]);
  const fKeys = Array.from({ length: 12 }, (_, i) => ["F" + (i + 1), "F" + (i + 1)]);
  const SUPPORTED = [
    ...letters,
    ...digits,
    ...keypad,
    ...fKeys,
    ["NumpadAdd", "Num Add"],
    ["NumpadSubtract", "Num Subtract"],
    ["NumpadMultiply", "Num Multiply"],
    ["NumpadDivide", "Num Divide"],
    ["NumpadDecimal", "Num Decimal"],
    ["NumpadEnter", "Num Enter"],
    ["ArrowUp", "Arrow Up"],
    ["ArrowDown", "Arrow Down"],
    ["ArrowLeft", "Arrow Left"],
    ["ArrowRight", "Arrow Right"],
    ["Space", "Space"],
    ["Tab", "Tab"],
    ["Enter", "Enter"],
    ["Escape", "Escape"],
    ["Delete", "Delete"],
    ["Backspace", "Backspace"],
    ["Home", "Home"],
    ["End", "End"],
    ["PageUp", "PageUp"],
    ["PageDown", "PageDown"],
    ["Insert", "Insert"],
    ["Backquote", "`"],
    ["Minus", "-"],
    ["Equal", "="],
    ["BracketLeft", "["],
    ["BracketRight", "]"],
    ["Backslash", "\\"],
    ["Semicolon", ";"],
    ["Quote", "'"],
    ["Comma", ","],
    ["Period", "."],
    ["Slash", "/"],
  ];

  test("every supported key code binds, with and without modifiers", async () => {
    assert.equal(SUPPORTED.length, 90);
    for (const [code, shown] of SUPPORTED) {
      const { ops, doc } = await withBindings({ import: `Ctrl+Alt+${code}`, up: code === "Tab" ? "" : code });
      assert.equal(doc.badges.get("import").textContent, `Ctrl+Alt+${shown}`, code);
      assert.equal(doc.badges.get("import").hidden, false);
      assert.equal(ops.action({ code, ctrlKey: true, altKey: true }), "import", code);
      if (code !== "Tab") assert.equal(doc.badges.get("up").textContent, shown, code);
    }
  });

  test("unsupported keys, malformed chords and forbidden forms fall back to the default", async () => {
    const cases = [
      ["import", "CapsLock"],
      ["import", "ContextMenu"],
      ["import", "F13"],
      ["import", "MediaPlayPause"],
      ["import", "IntlBackslash"],
      ["import", "ShiftLeft"],
      ["import", "Ctrl+ControlLeft"],
      ["import", "Unidentified"],
      ["import", "Ctrl+Ctrl+KeyK"],
      ["import", "Hyper+KeyK"],
      ["import", "ctrl+KeyK"],
      ["import", "KeyK+Ctrl"],
      ["import", "Ctrl+"],
      ["import", "+KeyK"],
      ["import", "Ctrl++KeyK"],
      ["import", " KeyK"],
      ["import", "keyk"],
      ["import", "Tab"],
      ["import", 7],
      ["import", null],
      ["import", ["KeyK"]],
      ["forward", "Shift+KeyW"],
      ["forward", "Shift+KeyX"],
      ["up", "Meta+KeyE"],
      ["down", "Tab"],
    ];
    for (const [id, binding] of cases) {
      const { doc } = await withBindings({ [id]: binding });
      const badge = doc.badges.get(id);
      const expected = id === "import" ? null : { forward: "W", up: "E", down: "Q" }[id];
      assert.equal(badge.hidden ? null : badge.textContent, expected, JSON.stringify([id, binding]));
    }
  });

  test("full modifier sets and Tab with a modifier are valid for commands", async () => {
    const { doc, ops } = await withBindings({
      import: "Ctrl+Alt+Shift+Meta+KeyK",
      export: "Shift+Tab",
      addPart: "Alt+Ctrl+KeyP",
    });
    assert.equal(doc.badges.get("import").textContent, "Ctrl+Alt+Shift+Meta+K");
    assert.equal(doc.badges.get("export").textContent, "Shift+Tab");
    assert.equal(ops.action({ code: "KeyK", ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), "import");
    assert.equal(ops.action({ code: "Tab", shiftKey: true }), "export");
    // Written out of the fixed order it is kept, but no key event can produce it.
    assert.equal(doc.badges.get("addPart").textContent, "Alt+Ctrl+P");
    assert.equal(ops.action({ code: "KeyP", ctrlKey: true, altKey: true }), null);
  });
});

describe("sanitising a stored document", () => {
  test("takes over valid members one by one", async () => {
    const { ops, doc, status } = await stored({
      controls: { mouse: 25, precision: 10, wheel: "5", movement: 0.1, extra: 3 },
      modifiers: { precision: "Alt", extend: "Super", adjacent: "Meta", center: "ctrl" },
      bindings: { save: "", load: "F5", select: "CapsLock", forward: "Shift+KeyW", settings: "Tab", bogus: "KeyB" },
      extra: { anything: true },
    });
    assert.equal(status, "");
    assert.deepEqual({ ...ops.controls() }, { mouse: 1, precision: 10, wheel: 2, movement: 0.1 });
    assert.deepEqual(
      ["precision", "extend", "adjacent", "center"].map((role) => [
        ops.modifier({ altKey: true }, role),
        ops.modifier({ ctrlKey: true }, role),
        ops.modifier({ metaKey: true }, role),
      ]),
      [
        [true, false, false],
        [false, true, false],
        [false, false, true],
        [false, true, false],
      ],
    );
    assert.equal(doc.badges.get("save").hidden, true);
    assert.equal(ops.action({ code: "KeyS", ctrlKey: true }), null);
    assert.equal(doc.badges.get("load").textContent, "F5");
    assert.equal(doc.badges.get("select").textContent, "1");
    assert.equal(ops.direction("KeyW"), "forward");
    assert.equal(doc.badges.get("settings").hidden, true);
  });

  test("camera bounds are inclusive", async () => {
    const low = await stored({ controls: { mouse: 0.01, precision: 0.01, wheel: 0, movement: 0.1 } });
    assert.deepEqual({ ...low.ops.controls() }, { mouse: 0.01, precision: 0.01, wheel: 0, movement: 0.1 });
    const high = await stored({ controls: { mouse: 20, precision: 10, wheel: 100, movement: 150 } });
    assert.deepEqual({ ...high.ops.controls() }, { mouse: 20, precision: 10, wheel: 100, movement: 150 });
    const out = await stored({ controls: { mouse: 0, precision: 10.01, wheel: -0.1, movement: 150.5 } });
    assert.deepEqual({ ...out.ops.controls() }, DEFAULT_CONTROLS);
  });

  test("answers that are no document give the defaults", async () => {
    const polluting =
      '{"__proto__":{"controls":{"mouse":5},"polluted":1},' +
      '"controls":{"__proto__":{"mouse":7},"constructor":{"prototype":{"polluted":1}}},' +
      '"bindings":{"__proto__":{"save":"KeyP"}}}';
    for (const body of [
      "[]",
      '[{"controls":{"mouse":3}}]',
      '"text"',
      "42",
      "null",
      "true",
      polluting,
      '{"controls":[3,3,3,3],"modifiers":"Alt","bindings":null}',
    ]) {
      const { ops, doc, status } = await connect(() => new Response(body, { status: 200 }));
      assert.equal(status, "", body);
      assert.deepEqual({ ...ops.controls() }, DEFAULT_CONTROLS, body);
      assert.equal(doc.badges.get("save").textContent, "Ctrl+S", body);
      assert.equal(ops.action({ code: "KeyP" }), null, body);
    }
    assert.equal({}.polluted, undefined);
    assert.equal({}.mouse, undefined);
  });

  test("a huge answer is read for its known members", async () => {
    const body = JSON.stringify({
      padding: "x".repeat(4 << 20),
      controls: { mouse: 3 },
      bindings: Object.fromEntries(Array.from({ length: 20000 }, (_, i) => ["unknown" + i, "KeyK"])),
    });
    const { ops, status } = await connect(() => new Response(body, { status: 200 }));
    assert.equal(status, "");
    assert.equal(ops.controls().mouse, 3);
  });

  test("the first read reaches the editor as Apply does, once the stored settings are in force", async () => {
    const doc = fakeDocument();
    globalThis.document = doc;
    globalThis.fetch = async () => new Response(JSON.stringify({ controls: { mouse: 3 } }), { status: 200 });
    const seen = [];
    const ops = connectStudioSettings({
      onChange: () => seen.push({ mouse: ops.controls().mouse, ready: !doc.byId.get("studio-settings").disabled }),
    });
    for (let i = 0; i < 50 && seen.length === 0; i++) await tick();
    assert.deepEqual(seen, [{ mouse: 3, ready: true }]);
  });

  test("a failed read keeps the defaults and says so", async () => {
    for (const [name, reply] of [
      ["not JSON", () => new Response('{"controls":', { status: 200 })],
      ["host error", () => new Response("Couldn't open Studio settings.", { status: 503 })],
      [
        "no host",
        () => {
          throw new TypeError("Failed to fetch");
        },
      ],
    ]) {
      let changes = 0;
      const { ops, doc, status } = await connect(reply, () => changes++);
      assert.equal(changes, 0, `${name}: nothing new is in force`);
      assert.equal(status, "Couldn't load settings. Using defaults.", name);
      assert.deepEqual({ ...ops.controls() }, DEFAULT_CONTROLS, name);
      assert.equal(doc.badges.get("load").textContent, "Ctrl+L", name);
    }
  });
});

describe("lookups", () => {
  test("action matches exact chords of commands only", async () => {
    const { ops } = await stored({});
    const cases = [
      [{ code: "KeyS", ctrlKey: true }, "save"],
      [{ code: "KeyS" }, null],
      [{ code: "KeyS", ctrlKey: true, shiftKey: true }, null],
      [{ code: "KeyS", metaKey: true }, null],
      [{ code: "KeyW" }, null],
      [{ code: "Escape" }, "clear"],
      [{ code: "F2" }, "rename"],
      [{ code: "Digit3" }, "scale"],
      [{ code: "Numpad1" }, "select"],
      [{ code: "Numpad2" }, "move"],
      [{ code: "Numpad3" }, "scale"],
      [{ code: "Numpad4" }, "rotate"],
      [{ code: "Numpad5" }, null],
      [{ code: "Numpad0" }, null],
      [{ code: "Numpad1", ctrlKey: true }, null],
      [{ code: "CapsLock" }, null],
      [{ code: "" }, null],
    ];
    for (const [event, expected] of cases) assert.equal(ops.action(event), expected, JSON.stringify(event));
  });

  test("the keypad stands in for digits only while its own chord is unbound", async () => {
    const { ops } = await withBindings({
      import: "Numpad1",
      forward: "Numpad2",
      select: "Ctrl+Digit1",
      rotate: "",
      scale: "Digit9",
    });
    assert.equal(ops.action({ code: "Numpad1" }), "import");
    assert.equal(ops.action({ code: "Numpad2" }), null);
    assert.equal(ops.direction("Numpad2"), "forward");
    assert.equal(ops.action({ code: "Numpad1", ctrlKey: true }), "select");
    assert.equal(ops.action({ code: "Numpad3" }), null);
    assert.equal(ops.action({ code: "Numpad4" }), null);
  });

  test("direction, canMove and modifier", async () => {
    const { ops } = await withBindings({ up: "KeyW", down: "Space", leftAlt: "" });
    assert.deepEqual(
      ["KeyW", "ArrowUp", "KeyA", "ArrowLeft", "KeyD", "KeyS", "Space", "KeyE", "KeyQ", "KeyX", ""].map(
        (code) => ops.direction(code) ?? "-",
      ),
      ["forward", "forward", "left", "-", "right", "backward", "down", "-", "-", "-", "-"],
    );
    assert.deepEqual(
      [
        {},
        { shiftKey: true },
        { ctrlKey: true },
        { altKey: true },
        { metaKey: true },
        { shiftKey: true, altKey: true },
      ].map((e) => ops.canMove(e)),
      [true, true, false, false, false, false],
    );
    assert.equal(ops.modifier({ ctrlKey: true }, "extend"), true);
    assert.equal(ops.modifier({ shiftKey: true }, "extend"), false);
    assert.equal(ops.modifier({ shiftKey: true }, "toString"), false);
    assert.equal(ops.modifier({ shiftKey: true }, "nothing"), false);
  });

  test("canMove follows the precision modifier", async () => {
    const { ops } = await stored({ modifiers: { precision: "Alt" } });
    assert.equal(ops.canMove({ altKey: true }), true);
    assert.equal(ops.canMove({ shiftKey: true }), false);
  });

  test("modifierOn and MOVEMENT", () => {
    const event = { ctrlKey: true, altKey: false, shiftKey: true, metaKey: false };
    assert.deepEqual(
      ["Ctrl", "Alt", "Shift", "Meta", "ctrl", "Control", "ctrlKey", "toString", ""].map((name) =>
        modifierOn(event, name),
      ),
      [true, false, true, false, false, false, false, false, false],
    );
    assert.equal(modifierOn({ metaKey: true }, "Meta"), true);
    assert.deepEqual(JSON.parse(JSON.stringify(MOVEMENT)), {
      forward: ["forward", "forwardAlt"],
      left: ["left", "leftAlt"],
      right: ["right", "rightAlt"],
      backward: ["backward", "backwardAlt"],
      down: ["down"],
      up: ["up"],
    });
  });
});

// Drives the generated dialog of a connected fake page.
function dialogOf(doc) {
  const $ = (id) => doc.byId.get(id);
  const row = (label) => $("shortcut-settings").children.find((r) => r.children[0].textContent === label);
  const labelled = (fieldset, name) =>
    $(fieldset)
      .children.map((l) => l.children[1])
      .find((f) => f.getAttribute("name") === name);
  return {
    dialog: $("studio-settings-dialog"),
    apply: $("settings-apply"),
    key: (label) => row(label).children[1],
    clear: (label) => row(label).children[2].dispatch("click"),
    record: (label) => row(label).children[1].dispatch("click"),
    press: (init) => $("studio-settings-dialog").dispatch("keydown", { repeat: false, ...init }),
    field: (key) => labelled("camera-settings", key),
    select: (role) => labelled("modifier-settings", role),
    submit: () => $("studio-settings-form").dispatch("submit"),
    message: () => $("studio-settings-message").textContent,
    status: () => $("build-status").textContent,
  };
}

// A preferences route that answers reads with `document` and keeps every write in `puts`;
// `answerPut` gives the answer of each write (a promise of a Response); by default a
// write merges into `document` and answers the result, as the host does.
function preferencesRoute(document, answerPut) {
  const puts = [];
  const merged = (init) => {
    document = mergeDocument(document, JSON.parse(init.body));
    return new Response(JSON.stringify(document), { status: 200 });
  };
  const reply = (url, init) => {
    if (init.method === "GET") return new Response(JSON.stringify(document), { status: 200 });
    puts.push(init.body);
    return answerPut ? answerPut(init).then((r) => r ?? merged(init)) : merged(init);
  };
  return { puts, reply };
}

describe("the dialog", () => {
  test("open() waits for the start-up read and leaves an open dialog alone", async () => {
    const doc = fakeDocument();
    globalThis.document = doc;
    let answer;
    globalThis.fetch = () =>
      new Promise((resolve) => {
        answer = resolve;
      });
    const ops = connectStudioSettings({ onChange() {} });
    const ui = dialogOf(doc);
    await tick();
    ops.open();
    assert.equal(ui.dialog.open, false, "opened before the start-up read ended");
    answer(new Response('{"controls":{"mouse":3}}', { status: 200 }));
    for (let i = 0; i < 50 && doc.byId.get("studio-settings").disabled; i++) await tick();
    ops.open();
    assert.equal(ui.dialog.open, true);
    assert.equal(ui.field("mouse").value, "3");
    ui.field("mouse").value = "4";
    ui.clear("Undo");
    ui.record("Redo");
    ops.open();
    assert.equal(ui.field("mouse").value, "4");
    assert.equal(ui.key("Undo").textContent, "—");
    assert.equal(ui.message(), "Press a shortcut, or use Clear.");
  });

  test("what a key press does while recording", async () => {
    const RECORDING = "Press a shortcut, or use Clear.";
    const OTHER = "Choose a different key.";
    const MOVEMENT_KEY = "Choose a key without modifiers for movement.";
    // [action, key event, message afterwards, key button afterwards]
    const cases = [
      ["Open settings", { code: "", key: "Unidentified" }, OTHER, "Press keys…"],
      ["Open settings", { code: "Unidentified" }, OTHER, "Press keys…"],
      ["Open settings", { code: "F13" }, OTHER, "Press keys…"],
      ["Open settings", { code: "Tab" }, "", "—"],
      ["Open settings", { code: "Tab", shiftKey: true, ctrlKey: true }, "", "—"],
      ["Open settings", { code: "ShiftLeft", shiftKey: true }, RECORDING, "Press keys…"],
      ["Open settings", { code: "AltRight", altKey: true, ctrlKey: true }, RECORDING, "Press keys…"],
      ["Open settings", { code: "KeyK", repeat: true }, RECORDING, "Press keys…"],
      [
        "Open settings",
        { code: "Escape" },
        "Escape is used by Clear selection / cancel. Clear it there first.",
        "Press keys…",
      ],
      [
        "Open settings",
        { code: "KeyS", ctrlKey: true },
        "Ctrl+S is used by Save Game. Clear it there first.",
        "Press keys…",
      ],
      ["Add Part", { code: "F9" }, "F9 is used by Import .qrro. Clear it there first.", "Press keys…"],
      ["Open settings", { code: "KeyK", ctrlKey: true, altKey: true, metaKey: true }, "", "Ctrl+Alt+Meta+K"],
      ["Open settings", { code: "Enter" }, "", "Enter"],
      ["Save Game", { code: "Numpad1" }, "", "Num 1"],
      ["Move forward", { code: "KeyW" }, "", "W"],
      [
        "Move forward",
        { code: "ArrowUp" },
        "Arrow Up is used by Move forward (alternate). Clear it there first.",
        "Press keys…",
      ],
      ["Move forward", { code: "KeyW", shiftKey: true }, MOVEMENT_KEY, "Press keys…"],
      ["Move forward", { code: "CapsLock" }, MOVEMENT_KEY, "Press keys…"],
      ["Move up", { code: "Tab" }, "", "E"],
    ];
    // Two actions share F9: the first in table order is named.
    const { ops, doc } = await withBindings({ import: "F9", export: "F9" });
    const ui = dialogOf(doc);
    for (const [label, init, message, shown] of cases) {
      const name = JSON.stringify([label, init]);
      ops.open();
      ui.record(label);
      assert.equal(ui.key(label).getAttribute("aria-pressed"), "true", name);
      const event = ui.press(init);
      assert.equal(ui.message(), message, name);
      assert.equal(ui.key(label).textContent, shown, name);
      assert.equal(ui.key(label).getAttribute("aria-pressed"), shown === "Press keys…" ? "true" : null, name);
      // Tab moves focus as usual; every other key is kept from the page and the browser.
      const taken = init.code !== "Tab";
      assert.equal(event.defaultPrevented, taken, name);
      assert.equal(event.propagationStopped, taken, name);
      ui.dialog.close();
      assert.equal(ui.key(label).getAttribute("aria-pressed"), null, `${name}: closing ends the recording`);
    }
  });

  test("Apply saves what changed, puts the merged document in force and then calls onChange", async () => {
    const route = preferencesRoute({ bindings: { import: "Ctrl+KeyO" } });
    const seen = [];
    let ops;
    let doc;
    const onChange = () =>
      seen.push(
        ops
          ? {
              controls: { ...ops.controls() },
              badge: doc.badges.get("settings").textContent,
              extend: ops.modifier({ altKey: true }, "extend"),
            }
          : "first load",
      );
    ({ ops, doc } = await connect(route.reply, onChange));
    const live = ops.controls();
    const ui = dialogOf(doc);
    ops.open();
    ui.field("mouse").value = "2.5";
    ui.field("wheel").value = "0";
    ui.select("extend").value = "Alt";
    ui.record("Open settings");
    ui.press({ code: "KeyK", ctrlKey: true, shiftKey: true });
    ui.clear("Save Game");
    const submit = ui.submit();
    assert.equal(submit.defaultPrevented, true, "the form must never submit to a URL");
    assert.equal(ui.apply.disabled, true);
    for (let i = 0; i < 50 && ui.dialog.open; i++) await tick();

    assert.equal(route.puts.length, 1);
    // Only what the user changed, so that a save never undoes another studio's.
    assert.deepEqual(JSON.parse(route.puts[0]), {
      controls: { mouse: 2.5, wheel: 0 },
      modifiers: { extend: "Alt" },
      bindings: { save: "", settings: "Ctrl+Shift+KeyK" },
    });
    const inForce = { mouse: 2.5, precision: 0.2, wheel: 0, movement: 6 };

    assert.deepEqual(seen, ["first load", { controls: inForce, badge: "Ctrl+Shift+K", extend: true }]);
    assert.equal(ui.dialog.open, false);
    assert.equal(ui.status(), "Settings saved.");
    assert.equal(ui.apply.disabled, false);
    assert.equal(ops.controls(), live, "the camera record stays the same object");
    assert.deepEqual({ ...live }, inForce);
    assert.equal(doc.badges.get("import").textContent, "Ctrl+O", "the stored binding stays in force");
    assert.equal(ops.action({ code: "KeyK", ctrlKey: true, shiftKey: true }), "settings");
    assert.equal(ops.action({ code: "KeyS", ctrlKey: true }), null);
    assert.equal(doc.badges.get("save").hidden, true);
    ops.open();
    assert.equal(ui.field("mouse").value, "2.5");
    assert.equal(ui.select("extend").value, "Alt");
    assert.equal(ui.key("Open settings").textContent, "Ctrl+Shift+K");
  });

  test("a save refuses every dialog action until it ends; a failed one changes nothing", async () => {
    let failPut;
    const answers = [
      () =>
        new Promise((resolve, reject) => {
          failPut = reject;
        }),
      async () => null,
    ];
    const route = preferencesRoute({}, () => answers.shift()());
    let changes = 0;
    const { ops, doc } = await connect(route.reply, () => {
      changes++;
    });
    assert.equal(changes, 1, "the first load");
    const ui = dialogOf(doc);
    ops.open();
    ui.field("movement").value = "20";
    ui.submit();
    assert.equal(ui.apply.disabled, true);
    await tick();

    ui.record("Undo");
    assert.equal(ui.key("Undo").getAttribute("aria-pressed"), null);
    ui.clear("Redo");
    assert.equal(ui.key("Redo").textContent, "Ctrl+Y");
    doc.byId.get("settings-reset").dispatch("click");
    assert.equal(ui.message(), "");
    doc.byId.get("settings-cancel").dispatch("click");
    assert.equal(ui.press({ code: "Escape", key: "Escape" }).defaultPrevented, true);
    assert.equal(ui.dialog.dispatch("cancel").defaultPrevented, true);
    ui.submit();
    ops.open();
    assert.equal(ui.dialog.open, true);
    assert.equal(route.puts.length, 1, "a second Apply during the save");

    failPut(new TypeError("Failed to fetch"));
    for (let i = 0; i < 50 && ui.apply.disabled; i++) await tick();
    assert.equal(ui.message(), "Failed to fetch");
    assert.equal(ui.dialog.open, true);
    assert.equal(ui.status(), "");
    assert.equal(changes, 1);
    assert.equal(ops.controls().movement, 6);

    // The dialog keeps the user's values and a second Apply retries.
    assert.equal(ui.field("movement").value, "20");
    ui.submit();
    for (let i = 0; i < 50 && ui.dialog.open; i++) await tick();
    assert.equal(route.puts.length, 2);
    assert.equal(JSON.parse(route.puts[1]).controls.movement, 20);
    assert.equal(ops.controls().movement, 20);
    assert.equal(changes, 2);
  });

  test("Restore defaults followed by Cancel leaves the settings in force", async () => {
    const route = preferencesRoute({
      controls: { mouse: 3 },
      modifiers: { extend: "Alt" },
      bindings: { save: "F8", clear: "" },
    });
    const { ops, doc } = await connect(route.reply);
    const ui = dialogOf(doc);
    ops.open();
    ui.record("Import .qrro");
    doc.byId.get("settings-reset").dispatch("click");
    assert.equal(ui.message(), "Defaults restored. Click Apply to save them.");
    assert.equal(ui.key("Import .qrro").getAttribute("aria-pressed"), null);
    assert.deepEqual(
      [
        ui.field("mouse").value,
        ui.select("extend").value,
        ui.key("Save Game").textContent,
        ui.key("Clear selection / cancel").textContent,
      ],
      ["1", "Ctrl", "Ctrl+S", "Escape"],
    );
    doc.byId.get("settings-cancel").dispatch("click");
    assert.equal(ui.dialog.open, false);
    assert.deepEqual(route.puts, []);
    assert.equal(ops.controls().mouse, 3);
    assert.equal(ops.modifier({ altKey: true }, "extend"), true);
    assert.equal(doc.badges.get("save").textContent, "F8");
    assert.equal(ops.action({ code: "Escape" }), null);
    ops.open();
    assert.deepEqual(
      [
        ui.field("mouse").value,
        ui.select("extend").value,
        ui.key("Save Game").textContent,
        ui.key("Clear selection / cancel").textContent,
        ui.message(),
      ],
      ["3", "Alt", "F8", "—", ""],
    );
  });

  // A host that keeps one document with a version tag and refuses saves made against an
  // older one, as the studio's host does; `others` changes it as another studio would.
  function taggedHost(document) {
    let version = 1;
    const writes = [];
    const answer = (status, body) =>
      new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { ETag: `"v${version}"` } });
    return {
      writes,
      others(change) {
        document = mergeDocument(document, change);
        version++;
      },
      stored: () => document,
      reply(url, init) {
        if (init.method === "GET") return answer(200, document);
        writes.push({ body: JSON.parse(init.body), ifMatch: init.headers["If-Match"] });
        if (init.headers["If-Match"] && init.headers["If-Match"] !== `"v${version}"`) return answer(412, undefined);
        document = mergeDocument(document, JSON.parse(init.body));
        version++;
        return answer(200, document);
      },
    };
  }

  test("a save against a version another studio replaced reads it and sends the same changes again", async () => {
    const host = taggedHost({ controls: { movement: 12 }, bindings: { import: "Ctrl+KeyO" } });
    const { ops, doc } = await connect(host.reply);
    const ui = dialogOf(doc);
    ops.open();
    for (let i = 0; i < 10; i++) await tick();
    host.others({ controls: { movement: 40 }, modifiers: { center: "Alt" } });
    ui.field("wheel").value = "7";
    ui.submit();
    for (let i = 0; i < 50 && ui.dialog.open; i++) await tick();
    assert.equal(ui.dialog.open, false);
    assert.deepEqual(host.writes, [
      { body: { controls: { wheel: 7 } }, ifMatch: '"v1"' },
      { body: { controls: { wheel: 7 } }, ifMatch: '"v2"' },
    ]);
    assert.deepEqual(host.stored(), {
      controls: { movement: 40, wheel: 7 },
      bindings: { import: "Ctrl+KeyO" },
      modifiers: { center: "Alt" },
    });
    assert.deepEqual({ ...ops.controls() }, { mouse: 1, precision: 0.2, wheel: 7, movement: 40 });
    assert.equal(ops.modifier({ altKey: true }, "center"), true);
  });

  test("opening the dialog shows another studio's saved change where the user changed nothing", async () => {
    const host = taggedHost({ controls: { movement: 12 } });
    const { ops, doc } = await connect(host.reply);
    const ui = dialogOf(doc);
    host.others({ controls: { movement: 40, wheel: 9 }, bindings: { save: "F8", load: "F9" } });
    ops.open();
    ui.field("wheel").value = "3";
    ui.clear("Reload Game");
    for (let i = 0; i < 10; i++) await tick();
    assert.deepEqual(
      [
        ui.field("movement").value,
        ui.field("wheel").value,
        ui.key("Save Game").textContent,
        ui.key("Reload Game").textContent,
      ],
      ["40", "3", "F8", "—"],
    );
    assert.equal(ops.controls().movement, 40, "the read puts the stored values in force");
  });

  test("after a failed start-up read, Apply reads first and saves nothing when that fails too", async () => {
    let reads = 0;
    const host = taggedHost({ controls: { movement: 40, wheel: 7 } });
    let readable = false;
    const reply = (url, init) => {
      if (init.method === "GET") {
        reads++;
        if (!readable) return new Response("Couldn't open Studio settings.", { status: 503 });
      }
      return host.reply(url, init);
    };
    const { ops, doc, status } = await connect(reply);
    assert.equal(status, "Couldn't load settings. Using defaults.");
    const ui = dialogOf(doc);
    ops.open();
    ui.field("mouse").value = "3";
    ui.submit();
    for (let i = 0; i < 50 && ui.apply.disabled; i++) await tick();
    assert.equal(ui.message(), "Couldn't load settings, so nothing was saved.");
    assert.equal(ui.dialog.open, true);
    assert.deepEqual(host.writes, []);
    assert.equal(ops.controls().mouse, 1);

    readable = true;
    const before = reads;
    ui.submit();
    for (let i = 0; i < 50 && ui.dialog.open; i++) await tick();
    assert.equal(reads, before + 1, "Apply reads the stored settings first");
    assert.deepEqual(host.writes, [{ body: { controls: { mouse: 3 } }, ifMatch: '"v1"' }]);
    assert.deepEqual({ ...ops.controls() }, { mouse: 3, precision: 0.2, wheel: 7, movement: 40 });
  });
});

describe("snapping, the grid and the later roles and actions", () => {
  const DEFAULT_STEPS = { enabled: true, move: 1, rotate: 15, size: 1 };
  const steps = (ops, event = {}) => {
    const found = ops.snapSteps(event);
    return found && { ...found };
  };

  test("a document of an older build reads the new keys' defaults; invalid new members fall back", async () => {
    const cases = [
      ["older document", { controls: { mouse: 3 }, bindings: { save: "F8" } }, DEFAULT_STEPS, true],
      [
        "valid new members",
        { snapping: { enabled: false, move: 0.25, rotate: 7.5, size: 1024 }, view: { grid: false } },
        null,
        false,
      ],
      [
        "invalid new members",
        { snapping: { enabled: "no", move: 0, rotate: 180.5, size: "2" }, view: { grid: 1 } },
        DEFAULT_STEPS,
        true,
      ],
      [
        "bounds are inclusive",
        { snapping: { move: 0.01, rotate: 180, size: 0.01 } },
        { ...DEFAULT_STEPS, move: 0.01, rotate: 180, size: 0.01 },
        true,
      ],
      ["wrong types", { snapping: [1, 2], view: "grid" }, DEFAULT_STEPS, true],
    ];
    for (const [what, document, expected, grid] of cases) {
      const { ops, doc } = await stored(document);
      assert.deepEqual(steps(ops), expected, what);
      assert.equal(ops.view().grid, grid, what);
      assert.equal(doc.byId.get("build-snap").getAttribute("aria-pressed"), String(expected !== null), what);
    }
    const { ops, doc } = await stored({ controls: { mouse: 3 } });
    assert.equal(ops.modifier({ altKey: true }, "snap"), true);
    assert.equal(ops.modifier({ altKey: true }, "orbit"), true);
    assert.equal(ops.action({ code: "KeyF" }), "frame");
    assert.equal(doc.badges.get("snap").hidden, true, "Toggle snapping is unbound by default");
  });

  test("a later action does not take a key that an older document gives to another action", async () => {
    const older = await stored({ bindings: { addPart: "KeyF" } });
    assert.equal(older.ops.action({ code: "KeyF" }), "addPart");
    assert.equal(older.doc.badges.get("frame").hidden, true, "Frame selection is left unbound");
    // Stored by a build that knows the action, the binding is kept as written, and the
    // earlier action still wins the key.
    const newer = await stored({ bindings: { addPart: "KeyF", frame: "KeyF", snap: "KeyG" } });
    assert.equal(newer.doc.badges.get("frame").textContent, "F");
    assert.equal(newer.ops.action({ code: "KeyF" }), "addPart");
    assert.equal(newer.ops.action({ code: "KeyG" }), "snap");
  });

  test("the Ignore snapping modifier turns snapping off for the event that holds it", async () => {
    const { ops } = await stored({ modifiers: { snap: "Shift" } });
    assert.deepEqual(steps(ops), DEFAULT_STEPS);
    assert.deepEqual(steps(ops, { altKey: true }), DEFAULT_STEPS);
    assert.equal(ops.snapSteps({ shiftKey: true }), null);
  });

  test("the toggle is in force at once and saves only itself, writes in order", async () => {
    // The first write's answer waits until the test gives it.
    let answerFirst;
    const first = new Promise((resolve) => {
      answerFirst = () => resolve(new Response(null, { status: 204 }));
    });
    let writes = 0;
    const route = preferencesRoute({ bindings: { import: "Ctrl+KeyO" } }, () =>
      ++writes === 1 ? first : Promise.resolve(new Response(null, { status: 204 })),
    );
    const { ops, doc } = await connect(route.reply);
    const toggle = doc.byId.get("build-snap");
    assert.equal(toggle.disabled, false);
    toggle.dispatch("click");
    assert.equal(toggle.getAttribute("aria-pressed"), "false");
    assert.equal(ops.snapSteps({}), null);
    ops.toggleSnapping();
    assert.deepEqual(steps(ops), DEFAULT_STEPS);
    for (let i = 0; i < 20; i++) await tick();
    assert.equal(route.puts.length, 1, "the second write waits for the first to end");
    answerFirst();
    for (let i = 0; i < 50 && route.puts.length < 2; i++) await tick();
    // Only the toggle: a save never undoes what another studio stored meanwhile.
    assert.deepEqual(
      route.puts.map((body) => JSON.parse(body)),
      [{ snapping: { enabled: false } }, { snapping: { enabled: true } }],
    );
  });

  test("a toggle whose save fails says so and stays in force", async () => {
    const route = preferencesRoute({}, async () => new Response("Couldn't save settings.", { status: 500 }));
    const { ops, doc } = await connect(route.reply);
    doc.byId.get("build-snap").dispatch("click");
    for (let i = 0; i < 50 && !doc.byId.get("build-status").textContent; i++) await tick();
    assert.equal(doc.byId.get("build-status").textContent, "Couldn't save settings.");
    assert.equal(ops.snapSteps({}), null);
  });

  test("the dialog shows and applies the steps and Show grid", async () => {
    const route = preferencesRoute({ snapping: { rotate: 45 } });
    const { ops, doc } = await connect(route.reply);
    ops.open();
    const rows = doc.byId.get("snap-settings").children;
    assert.deepEqual(
      rows.map((label) => label.children[0].textContent),
      ["Move step (units)", "Rotate step (degrees)", "Size step (units)", "Show grid"],
    );
    const [move, rotate, size, grid] = rows.map((label) => label.children[1]);
    assert.deepEqual(
      [move, rotate, size].map((input) => ["min", "max", "step", "required"].map((a) => input.getAttribute(a))),
      [
        ["0.01", "1024", "0.01", ""],
        ["0.1", "180", "0.1", ""],
        ["0.01", "1024", "0.01", ""],
      ],
    );
    assert.deepEqual([move.value, rotate.value, size.value, grid.checked], ["1", "45", "1", true]);
    move.value = "0.5";
    grid.checked = false;
    dialogOf(doc).submit();
    for (let i = 0; i < 50 && doc.byId.get("studio-settings-dialog").open; i++) await tick();
    const written = JSON.parse(route.puts[0]);
    assert.deepEqual(written.snapping, { move: 0.5 });
    assert.deepEqual(written.view, { grid: false });
    assert.equal(ops.view().grid, false);
    assert.equal(ops.snapSteps({}).move, 0.5);
    assert.ok(doc.byId.get("controls-help").textContent.includes("Orbit"), "the controls are listed");
  });
});
