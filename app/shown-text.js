// Names that come from files and the game site may hold characters that must never be
// shown or written as they are: C0 and C1 control characters (a newline, NUL) and the
// invisible marks that reorder text (a right-to-left override can make one name look
// like another).

export const HIDDEN_CHARACTERS = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// A name as the page shows it: each such character replaced by U+FFFD.
export function shownName(name) {
  return String(name).replace(HIDDEN_CHARACTERS, "\ufffd");
}
