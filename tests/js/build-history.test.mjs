// The undo and redo history: its limit, what a new edit does to the redo list, and the edit
// count that tells unsaved changes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { UNDO_LIMIT, forget, pushEdit, replay } from "../../app/build-history.js";

// A counter edited by +1 steps: each edit record applies or takes back one step.
function counter() {
  const state = { value: 0, history: { undo: [], redo: [], editCount: 0 } };
  state.step = () => {
    state.value += 1;
    pushEdit(state.history, { undo: () => (state.value -= 1), redo: () => (state.value += 1) });
  };
  return state;
}

test("only the last 50 edits can be undone", () => {
  const c = counter();
  for (let i = 0; i < UNDO_LIMIT + 1; i++) c.step();
  assert.equal(c.history.undo.length, 50);
  let undone = 0;
  while (replay(c.history, false)) undone += 1;
  assert.deepEqual([undone, c.value, c.history.redo.length], [50, 1, 50]);
  assert.equal(replay(c.history, false), false, "the 51st undo finds nothing");
});

test("undo and redo move one edit between the lists; a new edit empties the redo list", () => {
  const c = counter();
  c.step();
  c.step();
  assert.equal(replay(c.history, false), true);
  assert.deepEqual([c.value, c.history.undo.length, c.history.redo.length], [1, 1, 1]);
  assert.equal(replay(c.history, true), true);
  assert.deepEqual([c.value, c.history.undo.length, c.history.redo.length], [2, 2, 0]);
  assert.equal(replay(c.history, true), false, "nothing to redo");
  replay(c.history, false);
  c.step();
  assert.deepEqual([c.value, c.history.redo.length], [2, 0]);
  assert.equal(replay(c.history, true), false, "the new edit dropped the undone one");
});

test("the edit count grows with every edit, undo and redo and never falls", () => {
  const c = counter();
  c.step();
  replay(c.history, false);
  replay(c.history, true);
  assert.equal(c.history.editCount, 3, "an undo and a redo count although the content is as before");
  replay(c.history, true);
  assert.equal(c.history.editCount, 3, "a redo that finds nothing counts nothing");
  forget(c.history);
  assert.deepEqual([c.history.undo, c.history.redo, c.history.editCount], [[], [], 3]);
  assert.equal(replay(c.history, false), false);
});
