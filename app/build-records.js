// Rules over the instance store that the editing commands and the Explorer share: which
// parent a new instance gets, the subtrees a command acts on, copies with fresh ids, and
// the records that grouping and ungrouping move. Pure functions over the store (`nodes`,
// id -> record in store order) and its tree index (`children`, from indexChildren).
import { ROOT, containsNode, topmost } from "./studio-project.js";

// A parent given by a caller must be the top level or a stored record: a dangling parent
// would leave a project that can no longer be saved.
export function knownParent(nodes, parent) {
  return parent === ROOT || nodes.has(parent);
}

// Where a new instance goes: under the selected Model when exactly one active Model is
// selected, else at the top level.
export function addParent(nodes, active, selected) {
  if (selected.size !== 1) return ROOT;
  const [id] = selected;
  return nodes.get(id)?.type === "Model" && active.has(id) ? id : ROOT;
}

// The stored records with these ids, in store order.
export function inStoreOrder(nodes, ids) {
  const records = [];
  for (const record of nodes.values()) if (ids.has(record.id)) records.push(record);
  return records;
}

// The records of `ids` with everything below them, inactive records included, in store order.
export function collectSubtrees(nodes, children, ids) {
  const collected = new Set();
  const stack = topmost(nodes, ids);
  while (stack.length) {
    const id = stack.pop();
    if (collected.has(id)) continue;
    collected.add(id);
    for (const child of children.get(id) ?? []) stack.push(child.id);
  }
  return inStoreOrder(nodes, collected);
}

// Fills `target` with the 3D selection: the meshes of the active Parts that are selected
// themselves or lie under a selected active Model (a record under a Part adds nothing).
export function selectionMeshes(nodes, children, active, selected, target) {
  target.clear();
  const visited = new Set();
  const stack = [...selected];
  while (stack.length) {
    const id = stack.pop();
    if (!active.has(id) || visited.has(id)) continue;
    visited.add(id);
    const record = nodes.get(id);
    if (record.mesh) target.add(record.mesh);
    else for (const child of children.get(id) ?? []) stack.push(child.id);
  }
  return target;
}

// What the scene's Part meshes (`blocks`) must lose and gain to show exactly the meshes of
// the active stored Parts: the meshes no active record holds any more, and the active
// records' meshes not yet shown, in the active set's order.
export function sceneChange(nodes, active, blocks) {
  const gone = new Set();
  for (const mesh of blocks) {
    const record = nodes.get(mesh.userData.instanceId);
    if (!record || record.mesh !== mesh || !active.has(record.id)) gone.add(mesh);
  }
  const joining = [];
  for (const id of active) {
    const mesh = nodes.get(id).mesh;
    if (mesh && (gone.has(mesh) || !blocks.has(mesh))) joining.push(mesh);
  }
  return { gone, joining };
}

// The meshes of the selected ids that are active Parts, in selection order (a selected
// Model adds nothing here).
export function selectedParts(nodes, active, selected) {
  const list = [];
  for (const id of selected) {
    const mesh = nodes.get(id)?.mesh;
    if (mesh && active.has(id)) list.push(mesh);
  }
  return list;
}

// The stored Part record when exactly one id is selected and it is a Part.
export function soleSelectedPart(nodes, selected) {
  if (selected.size !== 1) return undefined;
  const [id] = selected;
  const record = nodes.get(id);
  return record?.mesh ? record : undefined;
}

export function countParts(records) {
  let parts = 0;
  for (const record of records) if (record.type === "Part") parts += 1;
  return parts;
}

// Copies of instance records under fresh ids; a copied parent is replaced by its copy's id,
// any other parent is kept. Answers the copies (in the given order) and old id -> new id.
export function cloneRecords(records, freshId = () => globalThis.crypto.randomUUID()) {
  const ids = new Map();
  for (const record of records) ids.set(record.id, freshId());
  const copies = records.map((record) => ({
    ...record,
    id: ids.get(record.id),
    parent: ids.get(record.parent) ?? record.parent,
  }));
  return { copies, ids };
}

// What moving the stored ones of `ids` under `parent` changes: the topmost of them, and their
// records before and after for those whose parent changes. Null when one of them would
// become its own ancestor.
export function reparentChange(nodes, ids, parent) {
  const stored = new Set();
  for (const id of ids ?? []) if (nodes.has(id)) stored.add(id);
  const moving = topmost(nodes, stored);
  if (parent !== ROOT && moving.some((id) => containsNode(nodes, id, parent))) return null;
  const before = moving.map((id) => nodes.get(id)).filter((record) => record.parent !== parent);
  return { moving, before, after: before.map((record) => ({ ...record, parent })) };
}

// The parent of a new Model around the topmost of `grouped` (stored records): their shared
// parent when they all stand under one active Model, else the top level.
export function groupParent(nodes, active, grouped) {
  const first = grouped[0].parent;
  if (first === ROOT || !active.has(first) || nodes.get(first)?.type !== "Model") return ROOT;
  return grouped.every((record) => record.parent === first) ? first : ROOT;
}

// What ungrouping the selected Models changes, or null when none is selected: the records
// taken out (the Models and their moved children, in store order), the children put back
// under the nearest ancestor that stays, and the ids to select afterwards (the rest of the
// selection and the moved children).
export function ungroupChange(nodes, children, selected) {
  const models = [...selected].filter((id) => nodes.get(id)?.type === "Model");
  if (models.length === 0) return null;
  const ungrouped = new Set(models);
  const next = new Set([...selected].filter((id) => !ungrouped.has(id)));
  const moved = new Map();
  for (const id of models) {
    // Nested Models ungrouped together hand their children to the nearest ancestor that stays.
    let target = nodes.get(id).parent;
    while (target !== ROOT && ungrouped.has(target)) target = nodes.get(target).parent;
    for (const child of children.get(id) ?? []) {
      if (ungrouped.has(child.id)) continue;
      moved.set(child.id, { ...child, parent: target });
      next.add(child.id);
    }
  }
  const taken = inStoreOrder(nodes, new Set([...ungrouped, ...moved.keys()]));
  return { models: models.length, taken, moved: [...moved.values()], next };
}

// The Part meshes that a colour or transparency edit reaches: the active Parts selected and
// under selected Models, in selection order, each once; null when no Model is selected
// (the Parts are then the panel's own selection).
export function tintedParts(nodes, children, active, selected) {
  let models = false;
  for (const id of selected) {
    if (nodes.get(id)?.type === "Model") {
      models = true;
      break;
    }
  }
  if (!models) return null;
  const list = [];
  const seen = new Set();
  for (const id of selected) {
    const stack = [id];
    while (stack.length) {
      const next = stack.pop();
      if (!active.has(next) || seen.has(next)) continue;
      seen.add(next);
      const record = nodes.get(next);
      if (record.mesh) list.push(record.mesh);
      else {
        const below = children.get(next) ?? [];
        for (let i = below.length - 1; i >= 0; i--) stack.push(below[i].id);
      }
    }
  }
  return list;
}

// The Part meshes an Explorer row's hover outlines: its own mesh when it is an active Part,
// every active Part under it when it is an active Model; meshes in `shownElsewhere` (the
// selected ones, outlined already) are left out.
export function hoverParts(nodes, children, active, id, shownElsewhere) {
  const shown = new Set();
  const stack = id !== null && active.has(id) ? [id] : [];
  while (stack.length) {
    const record = nodes.get(stack.pop());
    if (record.mesh) {
      if (!shownElsewhere.has(record.mesh)) shown.add(record.mesh);
    } else {
      for (const child of children.get(record.id) ?? []) if (active.has(child.id)) stack.push(child.id);
    }
  }
  return shown;
}

// Whether `parts` more Parts and `total` more instances fit beside the stored ones.
export function fitsCapacity(nodes, parts, total, maxParts, maxInstances) {
  let stored = 0;
  for (const record of nodes.values()) if (record.mesh) stored += 1;
  return stored + parts <= maxParts && nodes.size + total <= maxInstances;
}

// Whether every record's parent is the top level, a stored record or one of the records.
export function parentsKnown(nodes, records) {
  const ids = new Set(records.map((record) => record.id));
  return records.every((record) => knownParent(nodes, record.parent) || ids.has(record.parent));
}

// The stored records with the ids of these records, in their order; ids not stored are left out.
export function storedRecords(nodes, records) {
  const stored = [];
  for (const record of records) if (nodes.has(record.id)) stored.push(nodes.get(record.id));
  return stored;
}
