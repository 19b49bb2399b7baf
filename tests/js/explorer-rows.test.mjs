import { test } from "node:test";
import assert from "node:assert/strict";

import { ROOT, activeInstances, indexChildren } from "../../app/studio-project.js";
import { rowSpan, rowsToDraw, scrollToShow, visibleRows } from "../../app/explorer-rows.js";

const rec = (id, type, parent = ROOT) => ({ id, type, name: id, parent });

test("visible rows carry their place among their siblings and the siblings' number", () => {
  // m ─ a, n ─ b, k;  c;  d ─ e
  const list = [
    rec("m", "Model"),
    rec("a", "Part", "m"),
    rec("c", "Part"),
    rec("n", "Model", "m"),
    rec("b", "Part", "n"),
    rec("d", "Model"),
    rec("e", "Model", "d"),
    rec("k", "Part", "m"),
  ];
  const nodes = new Map(list.map((record) => [record.id, record]));
  const children = indexChildren(nodes);
  const active = activeInstances(nodes, children);
  const places = (collapsed) =>
    visibleRows(children, active, new Set(collapsed)).map(({ record, place, size }) => `${record.id}${place}/${size}`);
  assert.deepEqual(places([]), ["m1/3", "a1/3", "n2/3", "b1/1", "k3/3", "c2/3", "d3/3", "e1/1"]);
  // Hidden rows take no place from their visible neighbours.
  assert.deepEqual(places(["n", "d"]), ["m1/3", "a1/3", "n2/3", "k3/3", "c2/3", "d3/3"]);
});

test("the rows to draw for a scroll offset: those in view and the spare ones, within the tree", () => {
  const base = { height: 100, rowHeight: 20, offset: 5, spare: 2 };
  const cases = [
    // [top, count, span]
    [0, 100, [0, 8]],
    [5, 100, [0, 8]],
    // A row partly above the view still counts.
    [24, 100, [0, 8]],
    [25, 100, [0, 9]],
    [405, 100, [18, 28]],
    [1905, 100, [92, 100]],
    // A view past the end of a tree that became shorter: taken as at its new end.
    [1905, 50, [42, 50]],
    [1905, 3, [0, 3]],
    [300, 0, [0, 0]],
  ];
  for (const [top, count, span] of cases)
    assert.deepEqual(rowSpan({ ...base, top, count }), span, `top ${top}, ${count} rows`);
  // Each row of the view lies within the span, at every offset.
  for (let top = 0; top < 2000; top += 7) {
    const [first, end] = rowSpan({ ...base, top, count: 100, spare: 0 });
    const lastSeen = Math.min(Math.floor((top + base.height - base.offset) / base.rowHeight), 99);
    assert.ok(first <= Math.max(Math.floor((top - base.offset) / base.rowHeight), 0), `top ${top}`);
    assert.ok(end > lastSeen, `top ${top}`);
  }
});

test("the rows drawn: the span in order, with the rows kept outside it in their places", () => {
  const cases = [
    [[3, 6], [], 10, [3, 4, 5]],
    [[3, 6], [4], 10, [3, 4, 5]],
    [[3, 6], [8, 0, 8], 10, [0, 3, 4, 5, 8]],
    // Rows that are not there (none yet, or gone) are left out.
    [[3, 6], [undefined, -1, 10], 10, [3, 4, 5]],
    [[0, 0], [0], 0, []],
  ];
  for (const [span, also, count, expected] of cases)
    assert.deepEqual(rowsToDraw(span, also, count), expected, `${also}`);
});

test("scrolling a row into view moves the view the least, and not at all when it is in view", () => {
  const view = { top: 200, height: 100, rowHeight: 20, offset: 5 };
  const cases = [
    // Wholly in view: rows 10 (205–225) to 13 (265–285).
    [10, null],
    [13, null],
    // Cut at the bottom or below: its bottom edge meets the view's.
    [14, 205],
    [100, 1925],
    // Cut at the top or above: its top edge meets the view's.
    [9, 185],
    [0, 5],
  ];
  for (const [index, top] of cases) assert.equal(scrollToShow(index, view), top, `row ${index}`);
});
