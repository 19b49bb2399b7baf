// Studio settings: camera speeds, modifier roles and keyboard shortcuts, the Studio Settings
// dialog with key capture, and the lookups that turn key events into actions.
import { studioRequest } from "./studio-service.js";
import { SNAP_STEPS } from "./build-snap.js";
import { CONTROLS_HELP } from "./build-controls-help.js";
import { isRecord, own } from "./data-checks.js";

const SETTINGS = [
  { key: "mouse", label: "Mouse sensitivity", value: 1, min: 0.01, max: 20, step: 0.01 },
  { key: "precision", label: "Precision speed multiplier", value: 0.2, min: 0.01, max: 10, step: 0.01 },
  { key: "wheel", label: "Scroll wheel speed (units per step)", value: 2, min: 0, max: 100, step: 0.1 },
  { key: "movement", label: "Movement speed (units per second)", value: 6, min: 0.1, max: 150, step: 0.1 },
];

// Also the fixed order of modifiers within a shortcut.
const MODIFIER_NAMES = ["Ctrl", "Alt", "Shift", "Meta"];

const MODIFIERS = [
  { key: "precision", label: "Precision movement", value: "Shift" },
  { key: "extend", label: "Extend selection", value: "Ctrl" },
  { key: "adjacent", label: "Place adjacent Part", value: "Shift" },
  { key: "center", label: "Scale from center", value: "Ctrl" },
  // Roles added later: a document without them (an older build's) reads their defaults.
  { key: "snap", label: "Ignore snapping", value: "Alt" },
  { key: "orbit", label: "Orbit", value: "Alt" },
];

const ACTIONS = [
  { id: "forward", label: "Move forward", binding: "KeyW" },
  { id: "forwardAlt", label: "Move forward (alternate)", binding: "ArrowUp" },
  { id: "left", label: "Move left", binding: "KeyA" },
  { id: "leftAlt", label: "Move left (alternate)", binding: "ArrowLeft" },
  { id: "backward", label: "Move backward", binding: "KeyS" },
  { id: "backwardAlt", label: "Move backward (alternate)", binding: "ArrowDown" },
  { id: "right", label: "Move right", binding: "KeyD" },
  { id: "rightAlt", label: "Move right (alternate)", binding: "ArrowRight" },
  { id: "up", label: "Move up", binding: "KeyE" },
  { id: "down", label: "Move down", binding: "KeyQ" },
  { id: "select", label: "Select mode", binding: "Digit1" },
  { id: "move", label: "Move mode", binding: "Digit2" },
  { id: "scale", label: "Scale mode", binding: "Digit3" },
  { id: "rotate", label: "Rotate mode", binding: "Digit4" },
  { id: "group", label: "Group", binding: "Ctrl+KeyG" },
  { id: "ungroup", label: "Ungroup", binding: "Ctrl+KeyU" },
  { id: "duplicate", label: "Duplicate", binding: "Ctrl+KeyD" },
  { id: "turn", label: "Rotate 90\u00b0 around Y", binding: "Ctrl+KeyR" },
  { id: "rename", label: "Rename instance", binding: "F2" },
  { id: "undo", label: "Undo", binding: "Ctrl+KeyZ" },
  { id: "redo", label: "Redo", binding: "Ctrl+KeyY" },
  { id: "delete", label: "Delete selection", binding: "Delete" },
  { id: "clear", label: "Clear selection / cancel", binding: "Escape" },
  { id: "save", label: "Save Game", binding: "Ctrl+KeyS" },
  { id: "load", label: "Reload Game", binding: "Ctrl+KeyL" },
  { id: "import", label: "Import .qrro", binding: "" },
  { id: "export", label: "Export .qrro", binding: "" },
  { id: "addPart", label: "Add Part", binding: "" },
  { id: "fullscreen", label: "Fullscreen", binding: "" },
  { id: "settings", label: "Open settings", binding: "" },
  // Actions added later stay after the first thirty, so stored bindings keep their meaning.
  { id: "frame", label: "Frame selection", binding: "KeyF", later: true },
  { id: "snap", label: "Toggle snapping", binding: "", later: true },
  { id: "copy", label: "Copy", binding: "Ctrl+KeyC", later: true },
  { id: "cut", label: "Cut", binding: "Ctrl+KeyX", later: true },
  { id: "paste", label: "Paste", binding: "Ctrl+KeyV", later: true },
  { id: "selectAll", label: "Select all", binding: "Ctrl+KeyA", later: true },
  { id: "redoAlt", label: "Redo (alternate)", binding: "Ctrl+Shift+KeyZ", later: true },
  { id: "help", label: "Show help", binding: "F1", later: true },
];

// Camera directions, in the order in which direction() tries them, and the actions driving each.
export const MOVEMENT = Object.freeze({
  forward: Object.freeze(["forward", "forwardAlt"]),
  left: Object.freeze(["left", "leftAlt"]),
  right: Object.freeze(["right", "rightAlt"]),
  backward: Object.freeze(["backward", "backwardAlt"]),
  down: Object.freeze(["down"]),
  up: Object.freeze(["up"]),
});

const LATER = new Set(ACTIONS.filter((a) => a.later).map((a) => a.id));
const MOVEMENT_ACTIONS = new Set(Object.values(MOVEMENT).flat());
// Looked up once per held key in every walking frame: keep it allocation-free.
const MOVEMENT_ENTRIES = Object.freeze(Object.entries(MOVEMENT));
const MODE_ACTIONS = ["select", "move", "scale", "rotate"];

const KEY_CODES = new Set([
  ...[..."ABCDEFGHIJKLMNOPQRSTUVWXYZ"].map((c) => "Key" + c),
  ...[..."0123456789"].map((d) => "Digit" + d),
  ...[..."0123456789"].map((d) => "Numpad" + d),
  "NumpadAdd",
  "NumpadSubtract",
  "NumpadMultiply",
  "NumpadDivide",
  "NumpadDecimal",
  "NumpadEnter",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  ...Array.from({ length: 12 }, (_, i) => "F" + (i + 1)),
  "Space",
  "Tab",
  "Enter",
  "Escape",
  "Delete",
  "Backspace",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "Insert",
  "Backquote",
  "Minus",
  "Equal",
  "BracketLeft",
  "BracketRight",
  "Backslash",
  "Semicolon",
  "Quote",
  "Comma",
  "Period",
  "Slash",
]);

const MODIFIER_CODES = new Set([
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
  "MetaLeft",
  "MetaRight",
]);

const PUNCTUATION = {
  Backquote: "`",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Semicolon: ";",
  Quote: "'",
  Comma: ",",
  Period: ".",
  Slash: "/",
};

const MESSAGES = {
  loadFailed: "Couldn't load settings. Using defaults.",
  notSaved: "Couldn't load settings, so nothing was saved.",
  saved: "Settings saved.",
  recording: "Press a shortcut, or use Clear.",
  movementKey: "Choose a key without modifiers for movement.",
  otherKey: "Choose a different key.",
  restored: "Defaults restored. Click Apply to save them.",
  sameModifier: "Use different modifiers for extending selection and placing a Part.",
};

const EVENT_FLAGS = { Ctrl: "ctrlKey", Alt: "altKey", Shift: "shiftKey", Meta: "metaKey" };

export function modifierOn(event, name) {
  return Object.hasOwn(EVENT_FLAGS, name) && Boolean(event?.[EVENT_FLAGS[name]]);
}

function chord(event, code = event.code) {
  return [...MODIFIER_NAMES.filter((name) => modifierOn(event, name)), String(code)].join("+");
}

function validShortcut(binding, action) {
  if (typeof binding !== "string") return false;
  if (binding === "") return true;
  const parts = binding.split("+");
  const code = parts.pop();
  if (!KEY_CODES.has(code)) return false;
  if (parts.some((name) => !MODIFIER_NAMES.includes(name)) || new Set(parts).size !== parts.length) return false;
  if (parts.length && MOVEMENT_ACTIONS.has(action)) return false;
  return binding !== "Tab";
}

function formatPart(part) {
  if (Object.hasOwn(PUNCTUATION, part)) return PUNCTUATION[part];
  if (part.startsWith("Numpad")) return "Num " + part.slice(6);
  if (/^(Key|Digit)./.test(part)) return part.replace(/^(Key|Digit)/, "");
  if (part.startsWith("Arrow")) return "Arrow " + part.slice(5);
  return part;
}

function format(binding) {
  return binding ? binding.split("+").map(formatPart).join("+") : "\u2014";
}

function defaults() {
  return {
    controls: Object.fromEntries(SETTINGS.map((s) => [s.key, s.value])),
    modifiers: Object.fromEntries(MODIFIERS.map((m) => [m.key, m.value])),
    bindings: Object.fromEntries(ACTIONS.map((a) => [a.id, a.binding])),
    snapping: { enabled: true, ...Object.fromEntries(SNAP_STEPS.map((s) => [s.key, s.value])) },
    view: { grid: true },
  };
}

function copy(document) {
  return {
    controls: { ...document.controls },
    modifiers: { ...document.modifiers },
    bindings: { ...document.bindings },
    snapping: { ...document.snapping },
    view: { ...document.view },
  };
}

function member(record, key) {
  return isRecord(record) ? own(record, key) : undefined;
}

// Takes over, member by member, only what is valid; everything else keeps its default.
function sanitise(stored) {
  const result = defaults();
  const controls = member(stored, "controls");
  const modifiers = member(stored, "modifiers");
  const bindings = member(stored, "bindings");
  for (const { key, min, max } of SETTINGS) {
    const value = member(controls, key);
    if (typeof value === "number" && value >= min && value <= max) result.controls[key] = value;
  }
  for (const { key } of MODIFIERS) {
    const value = member(modifiers, key);
    if (MODIFIER_NAMES.includes(value)) result.modifiers[key] = value;
  }
  const unset = [];
  for (const { id } of ACTIONS) {
    const value = member(bindings, id);
    if (validShortcut(value, id)) result.bindings[id] = value;
    else unset.push(id);
  }
  // An action added later that the stored document does not set keeps its default only
  // while no stored binding already uses that key: the stored ones keep their meaning.
  for (const id of unset) {
    if (!LATER.has(id)) continue;
    const binding = result.bindings[id];
    if (binding && ACTIONS.some((a) => a.id !== id && result.bindings[a.id] === binding)) result.bindings[id] = "";
  }
  const snapping = member(stored, "snapping");
  const enabled = member(snapping, "enabled");
  if (typeof enabled === "boolean") result.snapping.enabled = enabled;
  for (const { key, min, max } of SNAP_STEPS) {
    const value = member(snapping, key);
    if (typeof value === "number" && value >= min && value <= max) result.snapping[key] = value;
  }
  const grid = member(member(stored, "view"), "grid");
  if (typeof grid === "boolean") result.view.grid = grid;
  return result;
}

// The members of `next` that differ from `base`, by group; groups without any are left out.
function changesBetween(base, next) {
  const changes = {};
  for (const group of ["controls", "modifiers", "bindings", "snapping", "view"]) {
    const changed = Object.entries(next[group]).filter(([key, value]) => base[group][key] !== value);
    if (changed.length) changes[group] = Object.fromEntries(changed);
  }
  return changes;
}

// Saves from other studios that a save may have to merge over before it lands.
const MOST_SAVE_TRIES = 4;
const PRECONDITION_FAILED = 412;

// The build writes the program's version into the served tree as version.js.
function showVersion(line) {
  if (!line) return;
  import("./version.js").then(
    ({ VERSION }) => {
      line.textContent = `Quarro Studio ${VERSION}`;
    },
    () => {},
  );
}

// onHints(shortcut) runs whenever the shortcuts in force change; shortcut(id) gives an
// action's shown shortcut, "" when it has none.
export function connectStudioSettings({ onChange, onHints } = {}) {
  const $ = (id) => document.getElementById(id);
  const button = $("studio-settings");
  const dialog = $("studio-settings-dialog");
  const form = $("studio-settings-form");
  const message = $("studio-settings-message");
  const applyButton = $("settings-apply");
  const status = $("build-status");
  const snapButton = $("build-snap");
  showVersion($("studio-version"));

  let settings = defaults();
  // The camera reads this record on every use; it is updated in place so that it stays live.
  const liveControls = { ...settings.controls };
  // Read by the tools on every drag event and by the frame loop: live in the same way.
  const liveSnapping = { ...settings.snapping };
  const liveView = { ...settings.view };
  // Writes go out one after another, so that the last one made is the one stored.
  let writing = Promise.resolve();
  let pending = null;
  let recording = null;
  let saving = false;
  let ready = false;
  let built = false;
  // Whether the settings in force came from the host, and the entity tag of that version.
  let loaded = false;
  let tag = null;
  // The settings in force when the dialog's rows were last filled: what the user has
  // changed is what differs from them.
  let base = null;

  const cameraInputs = new Map();
  const modifierSelects = new Map();
  const keyButtons = new Map();
  const snapInputs = new Map();
  let gridBox = null;

  function element(tag, properties = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(properties)) {
      if (name === "text") node.textContent = value;
      else node.setAttribute(name, value);
    }
    node.append(...children);
    return node;
  }

  function buildRows() {
    for (const { key, label, min, max, step } of SETTINGS) {
      const input = element("input", { type: "number", name: key, min, max, step, required: "" });
      cameraInputs.set(key, input);
      $("camera-settings").append(element("label", {}, element("span", { text: label }), input));
    }
    for (const { key, label } of MODIFIERS) {
      const select = element(
        "select",
        { name: key },
        ...MODIFIER_NAMES.map((name) => element("option", { value: name, text: name })),
      );
      modifierSelects.set(key, select);
      $("modifier-settings").append(element("label", {}, element("span", { text: label }), select));
    }
    for (const { id, label } of ACTIONS) {
      const keyButton = element("button", {
        type: "button",
        "aria-label": `${label} shortcut`,
        text: format(settings.bindings[id]),
      });
      const clearButton = element("button", { type: "button", "aria-label": `Clear ${label} shortcut`, text: "Clear" });
      keyButton.addEventListener("click", () => startRecording(id));
      clearButton.addEventListener("click", () => clearBinding(id));
      keyButtons.set(id, keyButton);
      $("shortcut-settings").append(element("div", {}, element("span", { text: label }), keyButton, clearButton));
    }
    const snapRows = $("snap-settings");
    if (snapRows) {
      for (const { key, label, min, max, step } of SNAP_STEPS) {
        const input = element("input", { type: "number", name: `snap-${key}`, min, max, step, required: "" });
        snapInputs.set(key, input);
        snapRows.append(element("label", {}, element("span", { text: label }), input));
      }
      gridBox = element("input", { type: "checkbox", name: "grid" });
      snapRows.append(element("label", {}, element("span", { text: "Show grid" }), gridBox));
    }
    const help = $("controls-help");
    if (help) {
      help.append(
        element(
          "dl",
          {},
          ...CONTROLS_HELP.flatMap(({ what, how }) => [element("dt", { text: what }), element("dd", { text: how })]),
        ),
      );
    }
  }

  function showRows() {
    for (const [key, input] of cameraInputs) input.value = String(pending.controls[key]);
    for (const [key, select] of modifierSelects) select.value = pending.modifiers[key];
    for (const [id, keyButton] of keyButtons) keyButton.textContent = format(pending.bindings[id]);
    for (const [key, input] of snapInputs) input.value = String(pending.snapping[key]);
    if (gridBox) gridBox.checked = pending.view.grid;
  }

  function updateHints() {
    for (const badge of document.querySelectorAll("[data-shortcut]")) {
      const id = badge.getAttribute("data-shortcut");
      const binding = Object.hasOwn(settings.bindings, id) ? settings.bindings[id] : "";
      badge.textContent = format(binding);
      badge.hidden = !binding;
    }
    onHints?.((id) =>
      Object.hasOwn(settings.bindings, id) && settings.bindings[id] ? format(settings.bindings[id]) : "",
    );
  }

  // What the help lists: every modifier role and action with the key in force.
  function describe() {
    return {
      modifiers: MODIFIERS.map(({ key, label }) => ({ role: key, label, key: settings.modifiers[key] })),
      actions: ACTIONS.map(({ id, label }) => ({
        id,
        label,
        shortcut: settings.bindings[id] ? format(settings.bindings[id]) : "",
      })),
    };
  }

  function putInForce(document) {
    settings = document;
    Object.assign(liveControls, document.controls);
    Object.assign(liveSnapping, document.snapping);
    Object.assign(liveView, document.view);
    if (snapButton) snapButton.setAttribute("aria-pressed", String(document.snapping.enabled));
    updateHints();
  }

  // Saves go one after another, so the last toggle or Apply is the one stored.
  function write(changes) {
    const request = writing.then(() => saveChanges(changes));
    writing = request.catch(() => {});
    return request;
  }

  // The toolbar toggle and its action: in force at once, then stored with the rest.
  function toggleSnapping() {
    if (!ready || saving) return;
    const next = copy(settings);
    next.snapping.enabled = !next.snapping.enabled;
    putInForce(next);
    write({ snapping: { enabled: next.snapping.enabled } }).catch((error) => {
      status.textContent = error?.message || String(error);
    });
  }

  // The steps a drag event snaps to, or null when snapping is off or its modifier is held.
  function snapSteps(event) {
    return liveSnapping.enabled && !modifier(event, "snap") ? liveSnapping : null;
  }

  // Tells the editor that new settings are in force: after the first load as after Apply.
  function changed() {
    if (typeof onChange === "function") onChange();
  }

  // Reads the stored document and puts it in force; rejects when the read fails.
  async function readStored() {
    const answer = await studioRequest("preferences", { tagged: true });
    const next = sanitise(answer.data);
    const different = JSON.stringify(next) !== JSON.stringify(settings);
    putInForce(next);
    loaded = true;
    tag = answer.tag;
    return different;
  }

  // Another studio may have saved since this page read the settings: the open dialog
  // takes over the newly stored values wherever its user has changed nothing yet.
  async function refreshOpenDialog() {
    let updated;
    try {
      updated = await readStored();
    } catch {
      return;
    }
    if (updated) changed();
    if (!dialog.open || !pending || saving) return;
    for (const [key, input] of cameraInputs) {
      if (input.value === String(base.controls[key])) {
        pending.controls[key] = settings.controls[key];
        input.value = String(settings.controls[key]);
      }
    }
    for (const [key, select] of modifierSelects) {
      if (select.value === base.modifiers[key]) {
        pending.modifiers[key] = settings.modifiers[key];
        select.value = settings.modifiers[key];
      }
    }
    for (const [key, input] of snapInputs) {
      if (input.value === String(base.snapping[key])) {
        pending.snapping[key] = settings.snapping[key];
        input.value = String(settings.snapping[key]);
      }
    }
    if (gridBox && gridBox.checked === base.view.grid) {
      pending.view.grid = settings.view.grid;
      gridBox.checked = settings.view.grid;
    }
    for (const [id, keyButton] of keyButtons) {
      if (pending.bindings[id] !== base.bindings[id]) continue;
      pending.bindings[id] = settings.bindings[id];
      if (recording !== id) keyButton.textContent = format(pending.bindings[id]);
    }
    base = copy(settings);
  }

  function say(text) {
    message.textContent = text;
  }

  function stopRecording() {
    if (recording === null) return;
    const keyButton = keyButtons.get(recording);
    keyButton.removeAttribute("aria-pressed");
    keyButton.textContent = format(pending ? pending.bindings[recording] : settings.bindings[recording]);
    recording = null;
  }

  function startRecording(id) {
    if (saving || !pending) return;
    stopRecording();
    recording = id;
    const keyButton = keyButtons.get(id);
    keyButton.setAttribute("aria-pressed", "true");
    keyButton.textContent = "Press keys\u2026";
    say(MESSAGES.recording);
  }

  function record(event) {
    if (event.code === "Tab") {
      stopRecording();
      say("");
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat || MODIFIER_CODES.has(event.code)) return;
    const binding = chord(event);
    // A key without a code (virtual keyboards give none) would otherwise make the empty binding.
    if (!event.code || !validShortcut(binding, recording)) {
      say(MOVEMENT_ACTIONS.has(recording) ? MESSAGES.movementKey : MESSAGES.otherKey);
      return;
    }
    const holder = ACTIONS.find((a) => a.id !== recording && pending.bindings[a.id] === binding);
    if (holder) {
      say(`${format(binding)} is used by ${holder.label}. Clear it there first.`);
      return;
    }
    pending.bindings[recording] = binding;
    stopRecording();
    say("");
  }

  function clearBinding(id) {
    if (saving || !pending) return;
    stopRecording();
    pending.bindings[id] = "";
    keyButtons.get(id).textContent = format("");
    say("");
  }

  function restoreDefaults() {
    if (saving || !pending) return;
    stopRecording();
    pending = defaults();
    showRows();
    say(MESSAGES.restored);
  }

  function open() {
    if (!ready || dialog.open) return;
    // The rows are made when the dialog first opens: the first frame never shows them.
    if (!built) buildRows();
    built = true;
    pending = copy(settings);
    base = copy(settings);
    say("");
    showRows();
    dialog.showModal();
    refreshOpenDialog();
  }

  // Merges the user's changes into the stored document. A save made against a version
  // that another studio has replaced meanwhile is refused by the host; the page then reads
  // the new version and sends the same changes again.
  async function saveChanges(changes) {
    for (let tries = 1; ; tries++) {
      try {
        const answer = await studioRequest("preferences", {
          method: "PATCH",
          data: changes,
          ifMatch: tag || undefined,
          tagged: true,
        });
        tag = answer.tag;
        return sanitise(answer.data);
      } catch (error) {
        if (error?.status !== PRECONDITION_FAILED || tries >= MOST_SAVE_TRIES) throw error;
      }
      await readStored();
    }
  }

  async function apply(event) {
    event.preventDefault();
    if (saving || !pending) return;
    stopRecording();
    for (const [key, input] of cameraInputs) pending.controls[key] = Number(input.value);
    for (const [key, select] of modifierSelects) pending.modifiers[key] = select.value;
    for (const [key, input] of snapInputs) pending.snapping[key] = Number(input.value);
    if (gridBox) pending.view.grid = gridBox.checked;
    if (pending.modifiers.extend === pending.modifiers.adjacent) {
      say(MESSAGES.sameModifier);
      return;
    }
    saving = true;
    applyButton.disabled = true;
    let next;
    try {
      // Settings never read would save over the stored ones: read them first.
      if (!loaded) {
        try {
          await readStored();
        } catch {
          say(MESSAGES.notSaved);
          return;
        }
      }
      next = await write(changesBetween(base, pending));
    } catch (error) {
      say(error?.message || String(error));
      return;
    } finally {
      saving = false;
      applyButton.disabled = false;
    }
    putInForce(next);
    changed();
    dialog.close();
    status.textContent = MESSAGES.saved;
  }

  function action(event) {
    const exact = chord(event);
    const hit = ACTIONS.find(
      (a) => !MOVEMENT_ACTIONS.has(a.id) && settings.bindings[a.id] && settings.bindings[a.id] === exact,
    );
    if (hit) return hit.id;
    const keypad = /^Numpad([1-4])$/.exec(event.code);
    if (keypad && !Object.values(settings.bindings).includes(exact)) {
      const digit = chord(event, "Digit" + keypad[1]);
      const mode = MODE_ACTIONS.find((id) => settings.bindings[id] === digit);
      if (mode) return mode;
    }
    return null;
  }

  function direction(code) {
    if (!code) return undefined;
    for (const [name, actions] of MOVEMENT_ENTRIES) {
      for (const id of actions) if (settings.bindings[id] === code) return name;
    }
    return undefined;
  }

  function canMove(event) {
    return MODIFIER_NAMES.every((name) => name === settings.modifiers.precision || !modifierOn(event, name));
  }

  function modifier(event, role) {
    return Object.hasOwn(settings.modifiers, role) && modifierOn(event, settings.modifiers[role]);
  }

  button.disabled = true;
  button.addEventListener("click", open);
  if (snapButton) {
    snapButton.disabled = true;
    snapButton.setAttribute("aria-pressed", String(settings.snapping.enabled));
    snapButton.addEventListener("click", () => {
      toggleSnapping();
      document.getElementById("build-viewport")?.focus({ preventScroll: true });
    });
  }
  form.addEventListener("submit", apply);
  $("settings-reset").addEventListener("click", restoreDefaults);
  $("settings-cancel").addEventListener("click", () => {
    if (!saving) dialog.close();
  });
  // Escape reaches the dialog as a keydown before it becomes a cancel request; refusing
  // both covers browsers that skip the cancel event on repeated Escape presses.
  dialog.addEventListener(
    "keydown",
    (event) => {
      if (recording !== null) record(event);
      else if (saving && event.key === "Escape") event.preventDefault();
    },
    true,
  );
  dialog.addEventListener("cancel", (event) => {
    if (saving) event.preventDefault();
  });
  dialog.addEventListener("close", () => {
    stopRecording();
    pending = null;
  });
  updateHints();

  readStored()
    .then(
      () => true,
      () => {
        status.textContent = MESSAGES.loadFailed;
      },
    )
    .catch(() => {
      status.textContent = MESSAGES.loadFailed;
    })
    .then((read) => {
      ready = true;
      button.disabled = false;
      if (snapButton) snapButton.disabled = false;
      if (read) changed();
    });

  return {
    action,
    open,
    controls: () => liveControls,
    modifier,
    canMove,
    direction,
    snapSteps,
    toggleSnapping,
    view: () => liveView,
    describe,
  };
}
