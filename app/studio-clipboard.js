// Copy, Cut and Paste through the system clipboard. What is copied is a project document
// holding just the copied records, marked so that a paste knows it for the studio's own:
// another application sees readable JSON. A paste reads it with the project reader's rules,
// so a damaged or hostile fragment changes nothing.
import { FORMAT } from "./build-format.js";
import { MAX_PROJECT_BYTES, ROOT, STUDIO_VERSION, readProject } from "./studio-project.js";

export const FRAGMENT_MARK = "quarroStudio";
export const FRAGMENT_KIND = "fragment";

const NOTHING = "Nothing to paste.";
const UNREADABLE = "Couldn't read the clipboard.";
const UNWRITABLE = "Couldn't write to the clipboard.";

// The document for these records (store order, each with its subtree): records whose
// parent is not among them stand at the fragment's top level.
export function fragmentText(records) {
  const ids = new Set();
  for (const record of records) ids.add(record.id);
  const instances = records.map((record) => {
    const { id, type, name, parent } = record;
    const row = { id, type, name, parent: ids.has(parent) ? parent : ROOT };
    if (type === "Part") {
      row.meshId = record.meshId;
      row.block = record.block;
    }
    return row;
  });
  return JSON.stringify({ [FRAGMENT_MARK]: FRAGMENT_KIND, format: FORMAT, version: STUDIO_VERSION, instances });
}

// The records of a fragment, null for any text that is not one; throws the project
// reader's message for a marked document it refuses.
export function readFragment(text) {
  if (typeof text !== "string" || text.length > MAX_PROJECT_BYTES || !text.includes(FRAGMENT_MARK)) return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  if (!Object.hasOwn(value, FRAGMENT_MARK) || value[FRAGMENT_MARK] !== FRAGMENT_KIND) return null;
  return readProject(value);
}

// Copies of the records under fresh ids; the fragment's top level goes under `target`.
// Answers the copies (in the fragment's order) and the ids of the top-level ones.
export function freshCopies(records, target) {
  const fresh = new Map();
  for (const record of records) fresh.set(record.id, globalThis.crypto.randomUUID());
  const tops = [];
  const copies = records.map((record) => {
    const id = fresh.get(record.id);
    const inside = fresh.get(record.parent);
    if (inside === undefined) tops.push(id);
    return { ...record, id, parent: inside ?? target };
  });
  return { copies, tops };
}

// The commands. The editor gives: canEdit(), subtrees() (the selection with everything
// below it as plain records, store order; empty when nothing is selected), target() (the
// parent for pasted records), insert(records, selectIds) (adds as one undo step, false when
// a limit refused them), remove(records) (deletes as one undo step), editCount() and say(text).
export function connectClipboard(editor, clipboard = globalThis.navigator?.clipboard) {
  function selectionText() {
    const records = editor.subtrees();
    if (records.length === 0) {
      editor.say("Select instances first.");
      return null;
    }
    return { records, text: fragmentText(records) };
  }

  async function write(text) {
    if (!clipboard?.writeText) return false;
    try {
      await clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }

  async function copy() {
    if (!editor.canEdit()) return;
    const taken = selectionText();
    if (!taken) return;
    editor.say((await write(taken.text)) ? "Selection copied." : UNWRITABLE);
  }

  // The records leave only once the clipboard holds them, and only if nothing changed
  // the project meanwhile.
  async function cut() {
    if (!editor.canEdit()) return;
    const taken = selectionText();
    if (!taken) return;
    const count = editor.editCount();
    if (!(await write(taken.text))) {
      editor.say(UNWRITABLE);
      return;
    }
    if (editor.editCount() !== count || !editor.canEdit()) {
      editor.say("Selection copied.");
      return;
    }
    editor.remove(taken.records);
    editor.say("Selection cut.");
  }

  async function paste() {
    if (!editor.canEdit()) return;
    let text;
    try {
      if (!clipboard?.readText) throw new Error(UNREADABLE);
      text = await clipboard.readText();
    } catch {
      editor.say(UNREADABLE);
      return;
    }
    let records;
    try {
      records = readFragment(text);
    } catch (error) {
      editor.say(error.message);
      return;
    }
    if (!records || records.length === 0) {
      editor.say(NOTHING);
      return;
    }
    if (!editor.canEdit()) return;
    const { copies, tops } = freshCopies(records, editor.target());
    if (editor.insert(copies, tops)) editor.say(copies.length === 1 ? "Instance pasted." : "Instances pasted.");
  }

  return { copy, cut, paste };
}
