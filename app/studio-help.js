// The help dialog and the tooltips of the toolbar and menus. Both are written from the
// settings in force, so a rebound key or modifier shows at once.

// The dialog's sections as data: each row is [what the user does, what it does], written
// from `keys` ({ modifier(role), shortcut(id) }). A section with `actions` lists every
// action with its shortcut.
export const HELP_SECTIONS = [
  {
    title: "Camera",
    rows: (keys) => [
      ["Hold the right mouse button and move", "Look around"],
      [
        `${keys.shortcut("forward")} ${keys.shortcut("left")} ${keys.shortcut("backward")} ${keys.shortcut("right")}`,
        "Move forward, left, backward, right",
      ],
      [`${keys.shortcut("up")} / ${keys.shortcut("down")}`, "Move up / down"],
      ["Scroll wheel", "Move forward or backward"],
      [`Hold ${keys.modifier("precision")} while moving or scrolling`, "Move slowly"],
      [
        `${keys.modifier("orbit")}+drag with the right mouse button`,
        "Orbit around the selection (with nothing selected: around the point under the pointer)",
      ],
      [keys.shortcut("frame"), "Frame the selection (with nothing selected: every visible Part)"],
    ],
  },
  {
    title: "Snapping",
    rows: (keys) => [
      [
        `Snap in the toolbar (${keys.shortcut("snap")})`,
        "Move, rotate and scale drags go in whole steps (set in Settings)",
      ],
      [`Hold ${keys.modifier("snap")} while dragging`, "Ignore snapping for this drag"],
      ["Typed values in Properties", "Never snapped"],
    ],
  },
  {
    title: "Mouse",
    rows: (keys) => [
      ["Click a Part", "Select it"],
      [`${keys.modifier("extend")}+click`, "Add to or remove from the selection"],
      ["Drag across the viewport", "Select the Parts in the box"],
      [`${keys.modifier("adjacent")}+click a Part`, "Place a Part next to the face clicked"],
      ["Drag a handle (Move, Scale, Rotate modes)", "Transform the selection"],
      [`Hold ${keys.modifier("center")} while scaling`, "Scale from the center"],
      ["Shift+click an Explorer row", "Select the rows from the last one clicked"],
      [`Shift+${keys.modifier("extend")}+click an Explorer row`, "Add those rows to the selection"],
      ["Drag an Explorer row onto another", "Move it under that instance"],
      ["Double-click an Explorer row", "Rename it"],
    ],
  },
  {
    title: "Modifier keys",
    modifiers: true,
  },
  {
    title: "Keyboard shortcuts",
    actions: true,
  },
];

function element(tag, text) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  return node;
}

// `describe()` answers { modifiers: [{ label, key }], actions: [{ id, label, shortcut }] }.
export function helpContent(describe) {
  const { modifiers, actions } = describe();
  const byId = new Map(actions.map((a) => [a.id, a.shortcut]));
  const byRole = new Map(modifiers.map((m) => [m.role, m.key]));
  const keys = {
    shortcut: (id) => byId.get(id) || "\u2014",
    modifier: (role) => byRole.get(role) ?? "\u2014",
  };
  return HELP_SECTIONS.map((section) => {
    let rows;
    if (section.modifiers) rows = modifiers.map((m) => [m.label, m.key]);
    else if (section.actions) rows = actions.map((a) => [a.label, a.shortcut || "\u2014"]);
    else rows = section.rows(keys);
    return { title: section.title, rows };
  });
}

export function connectHelp({ describe, onClose }) {
  const dialog = document.getElementById("studio-help-dialog");
  const body = dialog.querySelector(".help-body");
  const button = document.getElementById("studio-help");

  function render() {
    const parts = [];
    for (const { title, rows } of helpContent(describe)) {
      const list = element("dl");
      for (const [term, value] of rows) list.append(element("dt", term), element("dd", value));
      parts.push(element("h3", title), list);
    }
    body.replaceChildren(...parts);
  }

  function open() {
    if (dialog.open) return;
    render();
    body.scrollTop = 0;
    dialog.showModal();
  }

  button.addEventListener("click", open);
  document.getElementById("help-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => onClose?.());
  return { open };
}

const TOOLTIP_TARGETS = ".studio-toolbar button, .studio-toolbar summary, .menu-panel button";

// The element's own name: its text without the shortcut badge, else its accessible label.
function nameOf(element) {
  const label = element.getAttribute("aria-label");
  if (label) return label;
  let text = "";
  for (const node of element.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) text += node.data;
    else if (node instanceof Element && node.tagName !== "KBD" && !node.hidden) text += node.textContent;
  }
  return text.replace(/\s+/g, " ").trim();
}

// The shortcuts last written, for a label that changes on its own (Fullscreen).
let shortcutsInForce = () => "";

// Writes "Name (Shortcut)" into the title of every toolbar button, mode button and menu
// item; `shortcut(id)` gives an action's current shortcut text, or "" when it has none.
// Without it, the shortcuts last given are written again.
export function updateTooltips(shortcut = shortcutsInForce, root = document) {
  shortcutsInForce = shortcut;
  for (const target of root.querySelectorAll(TOOLTIP_TARGETS)) {
    const badge = target.querySelector("kbd[data-shortcut]");
    const name = nameOf(target);
    if (!name) continue;
    const keys = badge ? shortcut(badge.getAttribute("data-shortcut")) : "";
    const title = keys ? `${name} (${keys})` : name;
    if (target.title !== title) target.title = title;
  }
}
