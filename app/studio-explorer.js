// The Explorer: the instance tree in the sidebar, its add menu, drag and drop, and the
// Name, Parent and inactive fields of the Properties panel. It owns no instance data: it
// reads the core's live store, selection and tree index and asks the core to change them.

import { ROOT, cleanName, containsNode } from "./studio-project.js";
import { addParent } from "./build-records.js";
import { shownName } from "./shown-text.js";
import { rowSpan, rowsToDraw, scrollToShow, visibleRows } from "./explorer-rows.js";

const DRAG_TYPE = "application/x-quarro-instance";
// The toggle of a row with children; other rows hold a spacer span of the same class.
const TOGGLE = "button.explorer-toggle";
const INDENT_BASE = 6;
const INDENT_STEP = 13;
const INDENT_LEVELS = 10;
// Up to this many records the Parent list is filled at every render; beyond, it holds only
// the current choice until the select is used, as filling a select with thousands of
// options takes far longer than a selection change may.
const EAGER_PARENT_LIST = 500;
// Only the rows in view and this many more each way exist as elements; the others are
// empty height, so that a Game of tens of thousands of instances costs its rows' walk and
// no more. Rows are drawn when the tree scrolls, before the browser paints it, and the rows
// of a rebuild are laid out at once, so that a press (the second of a double-click on a
// toggle, say) lands on the row drawn there.
const SPARE_ROWS = 24;
// What a row's height and the tree's top padding are taken to be until a drawn row has
// been measured (fonts may make them differ from the style sheet's figures).
const ROW_HEIGHT = 28;
const TREE_PADDING = 5;

const NO_INSTANCES = "No instances yet.";
const SELECT_ONE = "Select one instance to rename.";
const BAD_NAME = "Enter a name with 1\u201380 characters.";
const TOP_LEVEL = "(Top level)";
const UNDER_PART = "Inactive. A Part cannot have children.";
const UNDER_INACTIVE = "Inactive because its parent is inactive.";

// Start padding of a row at `depth` (1 for the top level): deeper rows stop moving right
// after the eleventh level, so long chains stay readable in a narrow sidebar.
export function rowIndent(depth) {
  return INDENT_BASE + Math.min(Math.max(depth - 1, 0), INDENT_LEVELS) * INDENT_STEP;
}

// The records that `id` may take as parent, in store order: every record except `id` and
// everything below it (through the tree index, a Part's children included).
export function parentChoices(nodes, children, id) {
  const excluded = new Set([id]);
  const stack = [id];
  while (stack.length) {
    for (const child of children.get(stack.pop()) ?? []) {
      if (!excluded.has(child.id)) {
        excluded.add(child.id);
        stack.push(child.id);
      }
    }
  }
  const list = [];
  for (const [key, record] of nodes) if (!excluded.has(key)) list.push(record);
  return list;
}

// A row template, cloned for speed, with everything that does not depend on the instance:
// unselected, not the tab stop, and the toggle of its kind ("none", "open", "closed").
function rowTemplate(type, toggleKind) {
  const row = document.createElement("div");
  row.className = "explorer-row";
  row.draggable = true;
  row.tabIndex = -1;
  row.setAttribute("role", "treeitem");
  row.setAttribute("aria-selected", "false");
  const toggle = document.createElement(toggleKind === "none" ? "span" : "button");
  toggle.className = "explorer-toggle";
  if (toggleKind !== "none") {
    row.setAttribute("aria-expanded", toggleKind === "open" ? "true" : "false");
    toggle.type = "button";
    toggle.tabIndex = -1;
    toggle.textContent = toggleKind === "open" ? "\u25be" : "\u25b8";
  }
  const icon = document.createElement("span");
  icon.className = `explorer-icon ${type.toLowerCase()}`;
  icon.setAttribute("aria-hidden", "true");
  const name = document.createElement("span");
  name.className = "explorer-name";
  name.append("");
  row.append(toggle, icon, name);
  return row;
}

// The collapsed rows, with a count of changes: an unchanged count, store index and active
// set mean the visible rows are the ones shown, with no walk of the tree.
class CollapsedSet extends Set {
  changes = 0;

  add(id) {
    if (!this.has(id)) this.changes += 1;
    return super.add(id);
  }

  delete(id) {
    const removed = super.delete(id);
    if (removed) this.changes += 1;
    return removed;
  }

  clear() {
    if (this.size > 0) this.changes += 1;
    super.clear();
  }
}

// Templates by type, toggle kind and indentation step (the levels past the cap share the
// last step), so that a row's indentation and level come with its clone.
function rowTemplates() {
  const templates = [];
  for (const type of ["Part", "Model"]) {
    for (const kind of ["none", "open", "closed"]) {
      for (let level = 0; level <= INDENT_LEVELS; level++) {
        const row = rowTemplate(type, kind);
        // Through the style object: the page's content policy refuses style attributes.
        row.style.paddingInlineStart = `${rowIndent(level + 1)}px`;
        row.setAttribute("aria-level", level + 1);
        templates.push(row);
      }
    }
  }
  return templates;
}

const TOGGLE_KINDS = { none: 0, open: 1, closed: 2 };

function templateIndex(type, kind, depth) {
  const level = Math.min(Math.max(depth - 1, 0), INDENT_LEVELS);
  return ((type === "Model" ? 3 : 0) + TOGGLE_KINDS[kind]) * (INDENT_LEVELS + 1) + level;
}

// The visible position of each row's id.
function indexRows(rows) {
  const index = new Map();
  for (let i = 0; i < rows.length; i++) index.set(rows[i].record.id, i);
  return index;
}

export function connectExplorer({
  nodes,
  selected,
  state,
  select,
  selectRange = () => {},
  hover = () => {},
  reparent,
  create,
  rename,
  focusViewport,
  extendSelection,
  status,
}) {
  const section = document.getElementById("explorer");
  const tree = document.getElementById("explorer-tree");
  const rootZone = document.getElementById("explorer-root");
  const addMenu = document.getElementById("explorer-add");
  const fields = document.getElementById("instance-fields");
  const nameField = document.getElementById("instance-name");
  const parentField = document.getElementById("instance-parent");
  const inactiveNote = document.getElementById("instance-inactive");

  const collapsed = new CollapsedSet();
  let dragIds = null;
  let dropTarget = null;
  let focusedId = null;
  // None before the first render, so that an empty first tree still gets its note.
  let previousRows = null;
  // What previousRows were walked from: the store's revision grows with every change of its
  // records, so the same revision and collapse count mean the same rows.
  let walkedFrom = { revision: -1, changes: -1 };
  // Position of each visible id in previousRows; rebuilt with the rows.
  let rowIndex = new Map();
  // Positions of the rows that have elements, in order; the others have none.
  let drawn = [];
  // The empty stand-ins for the rows between and around the drawn ones.
  const gaps = [];
  // The ids whose rows the next render scrolls into view unless one of them is in view
  // already (a selection made outside the tree), and whether a call into the core comes
  // from the tree itself, whose selections are in view.
  let toShow = null;
  let ownCalls = 0;
  // What the Parent select holds: for which instance, and, once filled, the records listed,
  // so that an unchanged list is not rebuilt.
  let parentFill = { id: undefined, records: null };
  // Whether the last press in the tree was on a toggle button (a drag must not start there).
  let pressOnToggle = false;
  // The row of the last click that was no range click: one end of a Shift+click range.
  let anchorId = null;
  const templates = rowTemplates();
  // The tree's scroll offset and height, a row's height and the tree's top padding, as last
  // seen; read when the tree scrolls or resizes, so that a render never waits on a layout.
  const view = { top: 0, height: window.innerHeight, rowHeight: ROW_HEIGHT, offset: TREE_PADDING, measured: false };

  const say = (message) => {
    status.textContent = message;
  };

  function rowOf(node) {
    const row = node instanceof Element ? node.closest(".explorer-row") : null;
    return row && tree.contains(row) ? row : null;
  }

  function soleSelection() {
    if (selected.size !== 1) return undefined;
    const [id] = selected;
    return nodes.get(id);
  }

  // Calls the core on behalf of the tree itself.
  function own(call) {
    return (...args) => {
      ownCalls += 1;
      try {
        return call(...args);
      } finally {
        ownCalls -= 1;
      }
    };
  }
  const selectOwn = own(select);
  const selectRangeOwn = own(selectRange);
  const reparentOwn = own(reparent);
  const renameOwn = own(rename);

  // Gives the entry its element, with the selection and tab stop as they are now.
  function makeRow(entry) {
    const { record, depth, active, expanded, hasChildren } = entry;
    const kind = hasChildren ? (expanded ? "open" : "closed") : "none";
    const row = templates[templateIndex(record.type, kind, depth)].cloneNode(true);
    entry.selected = selected.has(record.id);
    entry.tabStop = record.id === focusedId;
    if (!active) row.className = "explorer-row inactive";
    row.setAttribute("data-id", record.id);
    if (entry.tabStop) row.tabIndex = 0;
    // Rows below the last indentation step share its template and level.
    if (depth > INDENT_LEVELS + 1) row.setAttribute("aria-level", depth);
    row.setAttribute("aria-posinset", entry.place);
    row.setAttribute("aria-setsize", entry.size);
    if (entry.selected) row.setAttribute("aria-selected", "true");
    nameRow(row, entry);
    entry.element = row;
    return row;
  }

  // The empty height that stands for `count` rows without elements.
  function gap(count) {
    let element = gaps.find((g) => g.parentNode === null);
    if (!element) {
      element = document.createElement("div");
      element.className = "explorer-gap";
      element.setAttribute("aria-hidden", "true");
      gaps.push(element);
    }
    element.style.height = `${count * view.rowHeight}px`;
    return element;
  }

  // The positions of previousRows to draw for the view as last seen. The tab stop's row and
  // the row that has the keyboard always have their elements, so that the keyboard finds and
  // keeps them however far the tree scrolls.
  function wanted() {
    const count = previousRows.length;
    const keyboard = rowOf(document.activeElement);
    const keep = [rowIndex.get(focusedId), keyboard ? rowIndex.get(keyboard.getAttribute("data-id")) : undefined];
    return rowsToDraw(rowSpan({ ...view, count, spare: SPARE_ROWS }), keep, count);
  }

  // Makes the rows at `list` (positions in order) the drawn ones: rows leaving lose their
  // elements, rows staying keep theirs (the focused one among them keeps the keyboard), new
  // ones are made, and gaps stand for the rest.
  function draw(list, force = false) {
    if (!force && list.length === drawn.length && list.every((i, k) => i === drawn[k])) return;
    const keep = new Set(list);
    for (const i of drawn) {
      const entry = previousRows[i];
      if (!keep.has(i) && entry.element) {
        entry.element.remove();
        entry.element = undefined;
      }
    }
    for (const element of gaps) element.remove();
    let cursor = tree.firstChild;
    let next = 0;
    for (const i of list) {
      if (i > next) tree.insertBefore(gap(i - next), cursor);
      const entry = previousRows[i];
      if (entry.element) cursor = entry.element.nextSibling;
      else tree.insertBefore(makeRow(entry), cursor);
      next = i + 1;
    }
    if (previousRows.length > next) tree.append(gap(previousRows.length - next));
    drawn = list;
  }

  // A drawn row's height and the tree's padding, once, from the style sheet as it applies.
  function measure() {
    if (view.measured || drawn.length === 0) return;
    const height = previousRows[drawn[0]].element.getBoundingClientRect().height;
    if (!(height > 0)) return;
    view.measured = true;
    view.offset = parseFloat(getComputedStyle(tree).paddingTop) || 0;
    if (height !== view.rowHeight) {
      view.rowHeight = height;
      draw(wanted(), true);
    }
  }

  // Everything of a row that shows the instance's name.
  function nameRow(row, { record, active, expanded, hasChildren }) {
    const name = shownName(record.name);
    row.setAttribute("aria-label", active ? `${name}, ${record.type}` : `${name}, ${record.type}, inactive`);
    if (hasChildren) row.firstChild.setAttribute("aria-label", `${expanded ? "Collapse " : "Expand "}${name}`);
    row.lastChild.firstChild.data = name;
  }

  // Rows that differ from the last ones only in their records (a rename) keep their elements,
  // with the new name written into them. Made afresh, they would vanish under a press in
  // progress: the Name field commits when a press on another row takes the focus away, and
  // the click that follows must still find that row.
  function renamedOnly(rows) {
    if (previousRows === null || rows.length !== previousRows.length) return false;
    for (let i = 0; i < rows.length; i++) {
      const a = rows[i];
      const b = previousRows[i];
      if (
        a.record.id !== b.record.id ||
        a.record.type !== b.record.type ||
        a.depth !== b.depth ||
        a.active !== b.active ||
        a.expanded !== b.expanded ||
        a.hasChildren !== b.hasChildren
      )
        return false;
    }
    return true;
  }

  function renameRows(rows) {
    for (let i = 0; i < rows.length; i++) {
      const entry = rows[i];
      const old = previousRows[i];
      entry.element = old.element;
      entry.selected = old.selected;
      entry.tabStop = old.tabStop;
      // Rows without elements get the name when they are drawn.
      if (entry.element && entry.record.name !== old.record.name) nameRow(entry.element, entry);
    }
    previousRows = rows;
  }

  function renderRows(rows, index, focusInRow) {
    if (rows !== previousRows) {
      previousRows = rows;
      rowIndex = index;
      // Fresh gaps: taking the old ones out of the tree before the swap would let a layout
      // in between see a short tree and pull the view up.
      gaps.length = 0;
      const fragment = document.createDocumentFragment();
      const list = wanted();
      let next = 0;
      for (const i of list) {
        if (i > next) fragment.append(gap(i - next));
        fragment.append(makeRow(rows[i]));
        next = i + 1;
      }
      if (rows.length > next) fragment.append(gap(rows.length - next));
      if (rows.length === 0) {
        const empty = document.createElement("p");
        empty.className = "explorer-empty";
        empty.textContent = NO_INSTANCES;
        fragment.append(empty);
      }
      tree.replaceChildren(fragment);
      drawn = list;
      measure();
      if (focusInRow && focusedId !== null) rows[rowIndex.get(focusedId)].element.focus({ preventScroll: true });
      return;
    }
    // Same shape: the tab stop may have moved to a row without an element; beyond that only
    // the tab stop and the selection state can differ. Attributes are written only where
    // they changed, so a selection change costs little.
    draw(wanted());
    for (const i of drawn) {
      const entry = previousRows[i];
      const id = entry.record.id;
      const selectedNow = selected.has(id);
      const tabStop = id === focusedId;
      if (selectedNow !== entry.selected) {
        entry.selected = selectedNow;
        entry.element.setAttribute("aria-selected", selectedNow ? "true" : "false");
      }
      if (tabStop !== entry.tabStop) {
        entry.tabStop = tabStop;
        entry.element.tabIndex = tabStop ? 0 : -1;
      }
    }
  }

  // Scrolls the rows of a selection made elsewhere into view when none of them is there.
  function showSelection() {
    const ids = toShow;
    toShow = null;
    if (ids === null || previousRows.length === 0) return;
    let target;
    for (const id of ids) {
      const i = rowIndex.get(id);
      if (i === undefined) continue;
      if (scrollToShow(i, view) === null) return;
      if (target === undefined || i < target) target = i;
    }
    if (target === undefined) return;
    view.top = scrollToShow(target, view);
    draw(wanted());
    tree.scrollTop = view.top;
  }

  function renderFields(children, active) {
    const record = soleSelection();
    fields.hidden = record === undefined;
    if (record === undefined) {
      inactiveNote.hidden = true;
      return;
    }
    const id = record.id;
    if (!(document.activeElement === nameField && nameField.dataset.id === id)) nameField.value = record.name;
    nameField.dataset.id = id;

    if (nodes.size <= EAGER_PARENT_LIST || (parentFill.id === id && parentFill.records !== null)) {
      fillParentList(record, children);
    } else {
      // Only the current choice until the select is used (fillParentList on focus or press);
      // two options are cheap to make afresh, so a renamed parent shows its new name.
      const fragment = document.createDocumentFragment();
      fragment.append(new Option(TOP_LEVEL, ""));
      const parent = nodes.get(record.parent);
      if (parent) fragment.append(parentOption(parent));
      parentField.replaceChildren(fragment);
      parentFill = { id, records: null };
    }
    parentField.value = record.parent ?? "";

    const inactive = !active.has(id);
    inactiveNote.hidden = !inactive;
    if (inactive) inactiveNote.textContent = nodes.get(record.parent)?.type === "Part" ? UNDER_PART : UNDER_INACTIVE;
  }

  function parentOption(record) {
    return new Option(`${shownName(record.name)} \u00b7 ${record.type}`, record.id);
  }

  // Fills the Parent select with every allowed choice, unless it already lists exactly these.
  function fillParentList(record, children) {
    const choices = parentChoices(nodes, children, record.id);
    const listed = parentFill.id === record.id ? parentFill.records : null;
    const same =
      listed !== null && listed.length === choices.length && choices.every((choice, i) => choice === listed[i]);
    if (!same) {
      const fragment = document.createDocumentFragment();
      fragment.append(new Option(TOP_LEVEL, ""));
      for (const choice of choices) fragment.append(parentOption(choice));
      parentField.replaceChildren(fragment);
      parentFill = { id: record.id, records: choices };
    }
    parentField.value = record.parent ?? "";
  }

  function onParentUse() {
    const record = soleSelection();
    if (record && !(parentFill.id === record.id && parentFill.records !== null))
      fillParentList(record, state().children);
  }

  function render() {
    const { children, active, revision } = state();
    const focusRow = rowOf(document.activeElement);
    if (focusRow) focusedId = focusRow.getAttribute("data-id");
    const unchanged =
      previousRows !== null && walkedFrom.revision === revision && walkedFrom.changes === collapsed.changes;
    const rows = unchanged ? previousRows : visibleRows(children, active, collapsed, previousRows);
    walkedFrom = { revision, changes: collapsed.changes };
    let index = rowIndex;
    if (rows !== previousRows) {
      if (renamedOnly(rows)) renameRows(rows);
      else index = indexRows(rows);
    }
    if (!index.has(focusedId)) focusedId = rows.length ? rows[0].record.id : null;
    renderRows(rows, index, focusRow !== null);
    showSelection();
    renderFields(children, active);
  }

  function startRename() {
    if (soleSelection() === undefined || fields.hidden) {
      say(SELECT_ONE);
      return;
    }
    nameField.focus();
    nameField.select();
  }

  function reveal(ids) {
    if (ownCalls === 0) toShow = ids;
    for (const id of ids) {
      // The step bound keeps a broken parent chain from looping.
      let parent = nodes.get(id)?.parent ?? ROOT;
      for (let steps = nodes.size; parent !== ROOT && steps > 0; steps--) {
        collapsed.delete(parent);
        parent = nodes.get(parent)?.parent ?? ROOT;
      }
    }
  }

  // --- Keyboard focus among the rows

  // Moves the tree's single tab stop to the row at `position`.
  function moveTabStop(position) {
    const entry = previousRows[position];
    const old = rowIndex.has(focusedId) ? previousRows[rowIndex.get(focusedId)] : undefined;
    if (old) {
      old.tabStop = false;
      if (old.element) old.element.tabIndex = -1;
    }
    focusedId = entry.record.id;
    // The new tab stop gets its element here and the old one, far from view, loses it.
    draw(wanted());
    entry.tabStop = true;
    entry.element.tabIndex = 0;
  }

  function moveFocus(position) {
    if (!previousRows[position]) return;
    moveTabStop(position);
    previousRows[position].element.focus();
  }

  function setCollapsed(id, collapse) {
    if (collapse) collapsed.add(id);
    else collapsed.delete(id);
    render();
  }

  function onKeyDown(event) {
    if (event.ctrlKey || event.altKey || event.metaKey || event.defaultPrevented) return;
    const row = event.target;
    if (!(row instanceof Element) || !row.classList.contains("explorer-row") || !tree.contains(row)) return;
    const position = rowIndex.get(row.dataset.id);
    const entry = previousRows[position];
    if (!entry || entry.element !== row) return;
    const id = entry.record.id;
    switch (event.key) {
      case "ArrowUp":
        moveFocus(position - 1);
        break;
      case "ArrowDown":
        moveFocus(position + 1);
        break;
      case "ArrowRight":
        if (entry.hasChildren && !entry.expanded) setCollapsed(id, false);
        else if (entry.hasChildren) moveFocus(position + 1);
        break;
      case "ArrowLeft":
        if (entry.hasChildren && entry.expanded) setCollapsed(id, true);
        else if (entry.depth > 1) {
          const parent = rowIndex.get(entry.record.parent);
          if (parent !== undefined) moveFocus(parent);
        }
        break;
      case "Enter":
      case " ":
        selectOwn(id, false);
        break;
      default:
        return;
    }
    event.preventDefault();
  }

  // --- Pointer input

  function onPointerDown(event) {
    pressOnToggle = event.target instanceof Element && event.target.closest(TOGGLE) !== null;
  }

  function onClick(event) {
    const row = rowOf(event.target);
    if (!row) return;
    const id = row.dataset.id;
    // A toggle always rebuilds the rows; a click that selects nothing new (or that the core
    // refuses) renders nothing, so the tab stop moves here.
    const position = rowIndex.get(id);
    const toggle = event.target.closest(TOGGLE) !== null;
    if (!toggle && position !== undefined && previousRows[position].element === row) moveTabStop(position);
    else focusedId = id;
    row.focus({ preventScroll: true });
    if (toggle) {
      setCollapsed(id, !collapsed.has(id));
      return;
    }
    const extend = extendSelection(event);
    if (event.shiftKey && rangeSelect(id, extend)) return;
    anchorId = id;
    if (extend || !(selected.size === 1 && selected.has(id))) selectOwn(id, extend);
  }

  // Selects the rows shown from the anchor to `id`, both included; false without an anchor
  // in view.
  function rangeSelect(id, extend) {
    const from = rowIndex.get(anchorId);
    const to = rowIndex.get(id);
    if (from === undefined || to === undefined) return false;
    const ids = [];
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) ids.push(previousRows[i].record.id);
    selectRangeOwn(ids, extend);
    return true;
  }

  function onPointerOver(event) {
    const row = rowOf(event.target);
    hover(row ? row.dataset.id : null);
  }

  function onDoubleClick(event) {
    const row = rowOf(event.target);
    if (!row || event.target.closest(TOGGLE) || extendSelection(event) || event.shiftKey) return;
    const id = row.dataset.id;
    if (!(selected.size === 1 && selected.has(id))) selectOwn(id, false);
    startRename();
  }

  // --- Add menu

  function onAdd(event) {
    const button = event.target instanceof Element ? event.target.closest("[data-add-instance]") : null;
    if (!button || !addMenu.contains(button)) return;
    const type = button.dataset.addInstance;
    if (type !== "Part" && type !== "Model") return;
    const parent = addParent(nodes, state().active, selected);
    if (parent !== ROOT) collapsed.delete(parent);
    addMenu.open = false;
    create(type, parent);
    focusViewport();
  }

  function closeMenuOutside(event) {
    if (addMenu.open && !(event.target instanceof Node && addMenu.contains(event.target))) addMenu.open = false;
  }

  // --- Name and Parent fields

  function onNameChange() {
    const id = nameField.dataset.id;
    const record = nodes.get(id);
    if (!record || !selected.has(id)) return;
    const name = cleanName(nameField.value);
    if (name === null) {
      nameField.value = record.name;
      say(BAD_NAME);
      return;
    }
    nameField.value = name;
    renameOwn(id, name);
  }

  function onNameKey(event) {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      nameField.blur();
    }
  }

  function onParentChange() {
    const record = soleSelection();
    if (!record) return;
    const parent = parentField.value === "" ? ROOT : parentField.value;
    if (parent !== ROOT) collapsed.delete(parent);
    reparentOwn(new Set([record.id]), parent);
  }

  // --- Drag and drop

  function setDropTarget(element, inactive) {
    if (dropTarget && dropTarget !== element) dropTarget.classList.remove("drop-target", "drop-inactive");
    dropTarget = element;
    if (element) {
      element.classList.add("drop-target");
      element.classList.toggle("drop-inactive", inactive);
    }
  }

  function clearDrag() {
    dragIds = null;
    setDropTarget(null, false);
    rootZone.hidden = true;
  }

  function targetFor(event) {
    const node = event.target;
    if (!(node instanceof Node)) return null;
    const row = rowOf(node);
    if (row) return row;
    if (rootZone.contains(node)) return rootZone;
    if (tree.contains(node)) return rootZone;
    return null;
  }

  // The parent a drop target stands for: ROOT, an instance id, or undefined when the
  // row's instance is gone (the project may change while a drag is under way).
  function parentOf(target) {
    if (target === rootZone) return ROOT;
    const id = target.dataset.id;
    return nodes.has(id) ? id : undefined;
  }

  function insideDragged(parent) {
    for (const id of dragIds) if (containsNode(nodes, id, parent)) return true;
    return false;
  }

  function onDragStart(event) {
    const row = rowOf(event.target);
    if (!row) return;
    if (pressOnToggle) {
      event.preventDefault();
      return;
    }
    const id = row.dataset.id;
    if (!nodes.has(id) || !event.dataTransfer) {
      event.preventDefault();
      return;
    }
    dragIds = selected.has(id) ? new Set(selected) : new Set([id]);
    event.dataTransfer.effectAllowed = "move";
    event.dataTransfer.setData(DRAG_TYPE, id);
    rootZone.hidden = false;
    // A rebuild during the drag takes the source row out of the document; its own dragend
    // still arrives, where the document would no longer hear it.
    row.addEventListener("dragend", clearDrag, { once: true });
  }

  function onDragOver(event) {
    if (!dragIds) return;
    const target = targetFor(event);
    const parent = target ? parentOf(target) : undefined;
    if (parent === undefined || (parent !== ROOT && insideDragged(parent))) {
      if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
      setDropTarget(null, false);
      return;
    }
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "move";
    const { active } = state();
    const inactive = parent !== ROOT && (nodes.get(parent).type === "Part" || !active.has(parent));
    setDropTarget(target, inactive);
  }

  function onDragLeave(event) {
    if (!dropTarget || !(event.target instanceof Node) || !dropTarget.contains(event.target)) return;
    const next = event.relatedTarget;
    if (!(next instanceof Node) || !dropTarget.contains(next)) setDropTarget(null, false);
  }

  function onDrop(event) {
    if (!dragIds) return;
    event.preventDefault();
    const target = targetFor(event);
    const parent = target ? parentOf(target) : undefined;
    const ids = new Set([...dragIds].filter((id) => nodes.has(id)));
    clearDrag();
    if (parent === undefined || ids.size === 0) return;
    if (parent !== ROOT) collapsed.delete(parent);
    reparentOwn(ids, parent);
  }

  // Scroll events come before the browser paints the scrolled tree, so the rows drawn here
  // are the ones seen; scrolling changes no layout, so these reads seldom wait for one.
  const follow = () => {
    view.top = tree.scrollTop;
    view.height = tree.clientHeight;
    if (previousRows !== null && previousRows.length > 0) {
      measure();
      draw(wanted());
    }
  };
  tree.addEventListener("scroll", follow, { passive: true });
  new ResizeObserver(follow).observe(tree);
  tree.addEventListener("pointerdown", onPointerDown);
  tree.addEventListener("click", onClick);
  tree.addEventListener("pointerover", onPointerOver);
  tree.addEventListener("pointerleave", () => hover(null));
  tree.addEventListener("dblclick", onDoubleClick);
  tree.addEventListener("keydown", onKeyDown);
  addMenu.addEventListener("click", onAdd);
  document.addEventListener("click", closeMenuOutside, true);
  nameField.addEventListener("change", onNameChange);
  nameField.addEventListener("keydown", onNameKey);
  parentField.addEventListener("change", onParentChange);
  for (const type of ["focus", "pointerdown", "mousedown", "keydown"]) parentField.addEventListener(type, onParentUse);
  section.addEventListener("dragstart", onDragStart);
  section.addEventListener("dragover", onDragOver);
  section.addEventListener("dragleave", onDragLeave);
  section.addEventListener("drop", onDrop);
  document.addEventListener("dragend", clearDrag);

  return { render, startRename, reveal };
}
