// Names that come from files and the game site may hold characters that must never be
// shown or written as they are.

// C0 and C1 control characters (a newline, NUL).
export const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f]/g;

// Those, and the invisible controls that reorder the text after them (embeddings,
// overrides, isolates): a right-to-left override can make a file "evil\u202eorrq.exe"
// look like "evilexe.qrro". The marks U+200E and U+200F, which right-to-left names need,
// stay.
export const HIDDEN_CHARACTERS = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;

// A name as the page shows it: each control character replaced by U+FFFD.
export function shownName(name) {
  return String(name).replace(CONTROL_CHARACTERS, "\ufffd");
}
