// The undo and redo history as data: a history record holds `undo` (edit records, oldest
// first), `redo` (undone ones, most recently undone last) and `editCount`. An edit record is
// { undo, redo }, two operations without arguments; it has been applied when it is pushed.

export const UNDO_LIMIT = 50;

// Records an applied edit: the oldest beyond UNDO_LIMIT is dropped and nothing can be redone
// any more. The edit count grows.
export function pushEdit(history, edit) {
  history.undo.push(edit);
  if (history.undo.length > UNDO_LIMIT) history.undo.shift();
  history.redo.length = 0;
  history.editCount += 1;
}

// Undoes (or, with `redo`, redoes) the last edit and moves it to the other list; answers
// false when there is none. The edit count grows: the content may be as before, but the
// Game counts as changed.
export function replay(history, redo) {
  const edit = (redo ? history.redo : history.undo).pop();
  if (!edit) return false;
  if (redo) edit.redo();
  else edit.undo();
  (redo ? history.undo : history.redo).push(edit);
  history.editCount += 1;
  return true;
}

export function forget(history) {
  history.undo.length = 0;
  history.redo.length = 0;
}
