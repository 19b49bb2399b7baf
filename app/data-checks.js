// Checks shared by the page's readers of outside data (Game documents, meshes, the
// preferences): a reader validates its whole input and fails with the text shown to the user.

export function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Only the object's own keys count: an inherited or polluted prototype must not make a
// document look valid.
export function own(object, key) {
  return Object.hasOwn(object, key) ? object[key] : undefined;
}

// A reader's `fail`: throws an error with `message`, by default the reader's own.
export function failWith(defaultMessage) {
  return (message = defaultMessage) => {
    throw new Error(message);
  };
}
