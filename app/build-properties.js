// Properties panel: exact position, size, rotation, colour and transparency of the selected
// Parts, read and written through their 14-number blocks.
import * as THREE from "./vendor/three.module.min.js";
import { blockWithAngles, shownAngles } from "./build-rotation.js";

export const FIELDS = Object.freeze(
  [
    {
      legend: "Position",
      prefix: "position",
      label: "Position",
      axes: ["X", "Y", "Z"],
      entries: [0, 1, 2],
      min: -32768,
      max: 32768,
      inputMode: "decimal",
    },
    {
      legend: "Size",
      prefix: "size",
      label: "Size",
      axes: ["X", "Y", "Z"],
      entries: [3, 4, 5],
      min: 0.05,
      max: 1024,
      inputMode: "decimal",
    },
    {
      legend: "Rotation (\u00b0)",
      prefix: "rotation",
      label: "Rotation",
      axes: ["X", "Y", "Z"],
      entries: [6, 7, 8, 9],
      inputMode: "numeric",
    },
    {
      legend: "Color (RGB)",
      prefix: "color",
      label: "Color (RGB)",
      axes: ["R", "G", "B"],
      entries: [10, 11, 12],
      min: 0,
      max: 255,
      inputMode: "numeric",
      whole: true,
    },
    {
      legend: "Transparency",
      prefix: "transparency",
      label: "Transparency",
      axes: [""],
      entries: [13],
      min: 0,
      max: 1,
      inputMode: "decimal",
    },
  ].map((field) => Object.freeze({ ...field, axes: Object.freeze(field.axes), entries: Object.freeze(field.entries) })),
);

const MIXED = "Mixed";
const EULER_KEYS = ["x", "y", "z"];

// Rounds to 6 decimals as toFixed does (exact binary value, ties away from zero); -0 becomes 0.
export function round6(value) {
  return Number(value.toFixed(6)) + 0;
}

export function display(value) {
  return String(round6(value));
}

export function colorHex(block) {
  let text = "#";
  for (let i = 10; i < 13; i++) {
    const channel = Math.min(255, Math.max(0, Math.round(block[i])));
    text += channel.toString(16).padStart(2, "0");
  }
  return text;
}

// The picker's "#rrggbb" as three integers, or null for anything else.
export function parseHex(value) {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(value);
  return match ? [parseInt(match[1], 16), parseInt(match[2], 16), parseInt(match[3], 16)] : null;
}

// An angle in degrees brought into (-360, 360), keeping its sign: 450 gives 90, -370 gives -10.
export function wrapDegrees(value) {
  return (value % 360) + 0;
}

// The typed number of a field, or null when the field does not accept it.
export function fieldValue(field, number) {
  if (typeof number !== "number" || !Number.isFinite(number)) return null;
  if (field.min !== undefined && number < field.min) return null;
  if (field.max !== undefined && number > field.max) return null;
  if (field.whole && !Number.isInteger(number)) return null;
  return number + 0;
}

const scratchQuaternion = new THREE.Quaternion();
const scratchEuler = new THREE.Euler();

// The block's rotation as Euler angles (three.js order "XYZ") in degrees, written into `out`.
export function eulerDegrees(block, out = [0, 0, 0]) {
  scratchQuaternion.set(block[6], block[7], block[8], block[9]);
  scratchEuler.setFromQuaternion(scratchQuaternion, "XYZ");
  out[0] = THREE.MathUtils.radToDeg(scratchEuler.x);
  out[1] = THREE.MathUtils.radToDeg(scratchEuler.y);
  out[2] = THREE.MathUtils.radToDeg(scratchEuler.z);
  return out;
}

// A copy of `block` whose Euler angle `axis` (0 to 2) is `degrees` modulo 360; the other two
// angles are those of the block's own decomposition.
export function rotatedBlock(block, axis, degrees) {
  scratchQuaternion.set(block[6], block[7], block[8], block[9]);
  scratchEuler.setFromQuaternion(scratchQuaternion, "XYZ");
  scratchEuler[EULER_KEYS[axis]] = THREE.MathUtils.degToRad(wrapDegrees(degrees));
  scratchQuaternion.setFromEuler(scratchEuler);
  const next = block.slice();
  next[6] = scratchQuaternion.x;
  next[7] = scratchQuaternion.y;
  next[8] = scratchQuaternion.z;
  next[9] = scratchQuaternion.w;
  return next;
}

// One shown value per input, in display order: position 3, size 3, rotation 3, colour 3,
// transparency 1. Rotation slots hold degrees; the others name their block entry.
const SLOTS = [];
for (const field of FIELDS) {
  field.axes.forEach((axis, index) => {
    SLOTS.push({ field, axis: index, entry: field.prefix === "rotation" ? -1 : field.entries[index] });
  });
}
const ROTATION_SLOT = SLOTS.findIndex((slot) => slot.entry === -1);
// Colour and transparency come last: slots from TINT_SLOT on.
const TINT_PREFIXES = new Set(["color", "transparency"]);
const TINT_SLOT = SLOTS.findIndex((slot) => TINT_PREFIXES.has(slot.field.prefix));
const SLOT_ENTRIES = Int8Array.from(SLOTS, (slot) => slot.entry);

function sameBlock(a, b) {
  for (let i = 0; i < 14; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameRotation(a, b) {
  return a[6] === b[6] && a[7] === b[7] && a[8] === b[8] && a[9] === b[9];
}

export function connectBuildProperties(section, callbacks) {
  const { selection, hasInstances, readBlock, applyBlock, recordEdit, canEdit, status } = callbacks;
  // Colour and transparency apply to these Parts (those under selected Models too); null
  // when they are the selected Parts themselves.
  const tinted = callbacks.tinted ?? (() => null);
  const document = section.ownerDocument;
  const note = section.querySelector(".properties-empty");
  const container = section.querySelector(".properties-fields");

  const inputs = [];
  let picker;
  // The rotation angles last typed for each Part mesh: they choose which decomposition shows.
  const typedAngles = new WeakMap();
  const fieldsets = FIELDS.map((field) => {
    const fieldset = document.createElement("fieldset");
    const legend = document.createElement("legend");
    legend.textContent = field.legend;
    fieldset.append(legend);
    if (field.prefix === "color") {
      fieldset.className = "properties-color";
      const label = document.createElement("label");
      label.className = "property-color-picker";
      picker = document.createElement("input");
      picker.type = "color";
      picker.id = "property-color-picker";
      label.append("Pick color", picker);
      fieldset.append(label);
    }
    field.axes.forEach((axis, index) => {
      const label = document.createElement("label");
      const input = document.createElement("input");
      input.type = "number";
      input.step = "any";
      input.inputMode = field.inputMode;
      input.id = axis ? `property-${field.prefix}-${axis.toLowerCase()}` : `property-${field.prefix}`;
      input.setAttribute("aria-label", axis ? `${field.label} ${axis}` : field.label);
      if (field.min !== undefined) input.min = String(field.min);
      if (field.max !== undefined) input.max = String(field.max);
      if (axis) label.append(axis);
      label.append(input);
      fieldset.append(label);
      input.addEventListener("change", () => editNumber(field, index, input));
      input.addEventListener("keydown", (event) => {
        if (event.key === "Enter" && !event.isComposing) {
          event.preventDefault();
          input.blur();
        }
      });
      input.addEventListener("blur", () => {
        // Text that is no number leaves an empty "Mixed" field unchanged: no change event.
        if (input.validity.badInput) editNumber(field, index, input);
        refreshSoon();
      });
      inputs.push(input);
    });
    return fieldset;
  });
  // Only the generated fieldsets live in this container; the rows of other modules stay.
  container.replaceChildren(...fieldsets);
  picker.addEventListener("change", editColor);
  picker.addEventListener("blur", refreshSoon);

  // Scratch state of update(), kept between frames.
  const firstAngles = [0, 0, 0];
  const angles = [0, 0, 0];
  const shown = new Float64Array(SLOTS.length);
  const rounded = new Float64Array(SLOTS.length);
  const mixed = new Uint8Array(SLOTS.length);

  function setHidden(element, hidden) {
    if (element.hidden !== hidden) element.hidden = hidden;
  }

  // Fieldsets that only Parts selected themselves have: position, size, rotation.
  const placement = fieldsets.filter((_, i) => !TINT_PREFIXES.has(FIELDS[i].prefix));

  function update() {
    const direct = selection();
    const colored = tinted() ?? direct;
    // With Models alone, only colour and transparency show; their values come from the Parts under them.
    const parts = direct.length > 0 ? direct : colored;
    setHidden(container, parts.length === 0);
    setHidden(note, hasInstances());
    if (parts.length === 0) return;
    for (const fieldset of placement) setHidden(fieldset, direct.length === 0);
    if (colored === parts || colored.length === 0) {
      scan(parts, 0, SLOTS.length);
    } else {
      scan(parts, 0, TINT_SLOT);
      scan(colored, TINT_SLOT, SLOTS.length);
    }
    show();
  }

  // Fills shown, rounded and mixed for the slots [from, to) from these Parts.
  function scan(parts, from, to) {
    const first = readBlock(parts[0]);
    const firstTyped = typedAngles.get(parts[0]);
    shownAngles(first, firstTyped, firstAngles);
    for (let s = from; s < to; s++) {
      const { entry, axis } = SLOTS[s];
      shown[s] = entry < 0 ? firstAngles[axis] : first[entry];
      rounded[s] = round6(shown[s]);
    }
    mixed.fill(0, from, to);
    let open = to - from;
    let openAngles = from <= ROTATION_SLOT && ROTATION_SLOT < to ? 3 : 0;
    // Equal numbers show equal text, so toFixed runs only for numbers that differ; the
    // scan ends once every input is known to be mixed.
    for (let i = 1; i < parts.length && open > 0; i++) {
      const block = readBlock(parts[i]);
      for (let s = from; s < to; s++) {
        const entry = SLOT_ENTRIES[s];
        if (entry < 0 || mixed[s]) continue;
        const value = block[entry];
        if (value !== shown[s] && round6(value) !== rounded[s]) {
          mixed[s] = 1;
          open -= 1;
        }
      }
      const typed = typedAngles.get(parts[i]);
      if (openAngles > 0 && (!sameRotation(block, first) || typed !== firstTyped)) {
        shownAngles(block, typed, angles);
        for (let axis = 0; axis < 3; axis++) {
          const s = ROTATION_SLOT + axis;
          if (mixed[s]) continue;
          if (angles[axis] !== shown[s] && round6(angles[axis]) !== rounded[s]) {
            mixed[s] = 1;
            open -= 1;
            openAngles -= 1;
          }
        }
      }
    }

    if (from <= TINT_SLOT && TINT_SLOT < to && picker !== document.activeElement) {
      const hex = colorHex(first);
      if (picker.value !== hex) picker.value = hex;
    }
  }

  function show() {
    const focused = document.activeElement;
    for (let s = 0; s < SLOTS.length; s++) {
      const input = inputs[s];
      if (input === focused) continue;
      const text = mixed[s] ? "" : String(rounded[s]);
      // Text that is not a number reads as "" but still stands in the field.
      if (input.value !== text || input.validity.badInput) input.value = text;
      if (mixed[s]) {
        if (input.placeholder !== MIXED) input.placeholder = MIXED;
      } else if (input.hasAttribute("placeholder")) {
        input.removeAttribute("placeholder");
      }
    }
  }

  function refreshSoon() {
    queueMicrotask(update);
  }

  // Gives every Part whose block `change` alters its new block, as one history entry.
  function commit(parts, change) {
    const olds = [];
    const news = [];
    const meshes = [];
    for (const mesh of parts) {
      const old = readBlock(mesh);
      const next = change(old, mesh);
      if (!next || sameBlock(old, next)) continue;
      meshes.push(mesh);
      olds.push(old);
      news.push(next);
    }
    if (meshes.length === 0) return;
    for (let i = 0; i < meshes.length; i++) applyBlock(meshes[i], news[i]);
    recordEdit(
      () => {
        for (let i = 0; i < meshes.length; i++) applyBlock(meshes[i], olds[i]);
      },
      () => {
        for (let i = 0; i < meshes.length; i++) applyBlock(meshes[i], news[i]);
      },
    );
    status.textContent = "";
  }

  function editNumber(field, axis, input) {
    if (!canEdit()) return;
    const parts = TINT_PREFIXES.has(field.prefix) ? (tinted() ?? selection()) : selection();
    if (parts.length === 0) return;
    const value = fieldValue(field, input.valueAsNumber);
    if (value === null) {
      status.textContent = `Enter a valid value for ${field.label}.`;
      return;
    }
    if (field.prefix === "rotation") {
      // Angles a whole turn apart give the same rotation: 450 on a Part at 90 is no change.
      const target = wrapDegrees(value);
      // The other two angles stay as this Part shows them.
      commit(parts, (block, mesh) => {
        const shown = shownAngles(block, typedAngles.get(mesh), [0, 0, 0]);
        if ((round6(shown[axis]) - target) % 360 === 0) return null;
        shown[axis] = target;
        typedAngles.set(mesh, shown);
        return blockWithAngles(block, shown);
      });
      return;
    }
    const entry = field.entries[axis];
    commit(parts, (block) => {
      if (round6(block[entry]) === value) return null;
      const next = block.slice();
      next[entry] = value;
      return next;
    });
  }

  function editColor() {
    if (!canEdit()) return;
    const parts = tinted() ?? selection();
    if (parts.length === 0) return;
    const rgb = parseHex(picker.value);
    if (!rgb) return;
    commit(parts, (block) => {
      const next = block.slice();
      next[10] = rgb[0];
      next[11] = rgb[1];
      next[12] = rgb[2];
      return next;
    });
  }

  update();
  section.hidden = false;
  return { update };
}
