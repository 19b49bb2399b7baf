// Rules over the instance store that the editing commands and the Explorer share: which
// parent a new instance gets, the subtrees a command acts on, copies with fresh ids, and
// the records that grouping and ungrouping move. Pure functions over the store (`nodes`,
// id → record in store order) and its tree index (`children`, from indexChildren).
import { ROOT, topmost } from "./studio-project.js";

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

export function countParts(records) {
  let parts = 0;
  for (const record of records) if (record.type === "Part") parts += 1;
  return parts;
}

// Copies of instance records under fresh ids; a copied parent is replaced by its copy's id,
// any other parent is kept. Answers the copies (in the given order) and old id → new id.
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
