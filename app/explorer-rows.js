// The Explorer's rows as data: the visible tree flattened into rows, and which of them a
// scrolled tree has to draw. Only the rows in and near the view exist as elements; the rest
// are stand-in height, so the arithmetic here decides what the user can see and reach.

import { ROOT } from "./studio-project.js";

// Walks the visible rows, depth-first in sibling order, skipping the children of collapsed
// rows; stops early when `visit` answers false. Children are listed under any record that
// has them, a Part included. A stack rather than recursion: a long parent chain must not
// exhaust the call stack. `visit` also hears the row's place among its siblings (from 1)
// and their number.
function walkRows(children, active, collapsed, visit) {
  const stack = [];
  const pushAll = (list, depth) => {
    for (let i = list.length - 1; i >= 0; i--) stack.push(list[i], depth, i + 1, list.length);
  };
  const top = children.get(ROOT);
  if (top) pushAll(top, 1);
  while (stack.length) {
    const size = stack.pop();
    const place = stack.pop();
    const depth = stack.pop();
    const record = stack.pop();
    const kids = children.get(record.id);
    const hasChildren = kids !== undefined && kids.length > 0;
    const expanded = hasChildren && !collapsed.has(record.id);
    if (visit(record, depth, active.has(record.id), expanded, hasChildren, place, size) === false) return false;
    if (expanded) pushAll(kids, depth + 1);
  }
  return true;
}

// The visible rows as entries of record, depth, the active, expanded and has-children flags,
// and the place among siblings with their number. When they equal `previous` entry for
// entry (the same record objects), `previous` itself is answered, and nothing is allocated:
// a selection change must stay cheap. The places need no comparing: a visible row's
// siblings are all visible, so equal rows have equal places.
export function visibleRows(children, active, collapsed, previous) {
  if (previous) {
    let i = 0;
    const same = walkRows(children, active, collapsed, (record, depth, isActive, expanded, hasChildren) => {
      const entry = previous[i++];
      return (
        entry !== undefined &&
        entry.record === record &&
        entry.depth === depth &&
        entry.active === isActive &&
        entry.expanded === expanded &&
        entry.hasChildren === hasChildren
      );
    });
    if (same && i === previous.length) return previous;
  }
  const rows = [];
  walkRows(children, active, collapsed, (record, depth, isActive, expanded, hasChildren, place, size) => {
    rows.push({ record, depth, active: isActive, expanded, hasChildren, place, size });
  });
  return rows;
}

// The rows [first, end) that meet the view, widened by `spare` rows each way, of `count`
// rows `rowHeight` high starting `offset` below the top of the scrolled content. A view
// that was past the end of a tree that has since become shorter is taken as at its end,
// where the browser will put it.
export function rowSpan({ top, height, rowHeight, offset, count, spare }) {
  const shown = Math.ceil(height / rowHeight) + 1;
  const first = Math.min(Math.floor(Math.max(top - offset, 0) / rowHeight), Math.max(count - shown, 0));
  return [Math.max(first - spare, 0), Math.min(first + shown + spare, count)];
}

// The rows to draw, in order: those of the span and, outside it, each of `also` (rows that
// must keep an element wherever the view is, such as the tree's tab stop) that exists.
export function rowsToDraw([first, end], also, count) {
  const list = [];
  for (let i = first; i < end; i++) list.push(i);
  const extra = [...new Set(also)].filter((i) => Number.isInteger(i) && i >= 0 && i < count && (i < first || i >= end));
  extra.sort((a, b) => a - b);
  const before = extra.filter((i) => i < first);
  const after = extra.filter((i) => i >= end);
  return [...before, ...list, ...after];
}

// The scroll offset that brings row `index` wholly into the view by the shortest move, or
// null when it is there already.
export function scrollToShow(index, { top, height, rowHeight, offset }) {
  const y = offset + index * rowHeight;
  if (y < top) return y;
  if (y + rowHeight > top + height) return Math.max(y + rowHeight - height, 0);
  return null;
}
