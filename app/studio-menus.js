// Keyboard use of the page's menus and dialogs. Menus (`details.menu`) follow the menu
// button pattern: Enter, Space or ArrowDown on the summary opens the menu on its first
// item, ArrowUp on its last; arrows, Home and End move between the items; Escape closes
// and puts focus back on the summary; Tab closes and moves on. Dialogs open on their
// first field, or on their first button when they have none. Which choices close a menu,
// and closing it on a click outside, belong to the modules that own the menus.

const FIELDS = "input:not([type=hidden]), select, textarea";
// Least room kept between an open menu and the window's side.
const EDGE = 4;

// Rendered and enabled, so focus can land on it.
function usable(element) {
  return !element.disabled && element.getClientRects().length > 0;
}

function plainKey(event) {
  return !event.ctrlKey && !event.altKey && !event.metaKey && !event.isComposing;
}

function connectMenu(menu) {
  const summary = menu.querySelector(":scope > summary");
  const panel = menu.querySelector(":scope > .menu-panel");
  if (!summary || !panel) return;
  const items = () => [...panel.querySelectorAll("button")].filter(usable);

  function openOn(which) {
    menu.open = true;
    const list = items();
    const item = which === "last" ? list[list.length - 1] : list[0];
    (item ?? summary).focus();
  }

  function close(focusSummary) {
    menu.open = false;
    if (focusSummary) summary.focus();
  }

  summary.addEventListener("keydown", (event) => {
    if (!plainKey(event)) return;
    switch (event.key) {
      case "Enter":
      case " ":
        event.preventDefault();
        if (menu.open) close(true);
        else openOn("first");
        return;
      case "ArrowDown":
        event.preventDefault();
        openOn("first");
        return;
      case "ArrowUp":
        event.preventDefault();
        openOn("last");
        return;
      case "Escape":
        if (!menu.open) return;
        event.preventDefault();
        close(true);
        return;
      case "Tab":
        if (menu.open) close(false);
        return;
    }
  });

  panel.addEventListener("keydown", (event) => {
    if (!plainKey(event)) return;
    const list = items();
    const at = list.indexOf(document.activeElement);
    let next = null;
    switch (event.key) {
      case "ArrowDown":
        next = list[(at + 1) % list.length];
        break;
      case "ArrowUp":
        next = list[at <= 0 ? list.length - 1 : at - 1];
        break;
      case "Home":
        next = list[0];
        break;
      case "End":
        next = list[list.length - 1];
        break;
      case "Escape":
        event.preventDefault();
        close(true);
        return;
      case "Tab":
        // Focus goes back to the summary first, so the browser's own move starts there
        // and lands just before or after the menu.
        close(true);
        return;
      default:
        return;
    }
    event.preventDefault();
    next?.focus();
  });

  // A choice may close the menu (its owner decides which do). Focus still on the chosen item (the
  // choice moved it nowhere, to no dialog) would fall to the page body once the panel
  // hides, where the keyboard user loses their place. Observed right after the closing
  // code has run, before the browser drops that focus.
  new MutationObserver(() => {
    if (menu.open) keepInWindow(panel);
    else if (panel.contains(document.activeElement)) summary.focus({ preventScroll: true });
  }).observe(menu, { attributes: true, attributeFilter: ["open"] });
  window.addEventListener("resize", () => {
    if (menu.open) keepInWindow(panel);
  });
}

// A panel hung from a summary near the window's side would run out of a narrow window:
// it moves sideways just enough to stay in.
function keepInWindow(panel) {
  panel.style.transform = "";
  const { left, right } = panel.getBoundingClientRect();
  const width = document.documentElement.clientWidth;
  let shift = 0;
  if (right > width - EDGE) shift = width - EDGE - right;
  if (left + shift < EDGE) shift = EDGE - left;
  if (shift !== 0) panel.style.transform = `translateX(${shift}px)`;
}

// The first field of `dialog`, else its first button; hidden and disabled ones are skipped.
export function firstControl(dialog) {
  const field = [...dialog.querySelectorAll(FIELDS)].find(usable);
  return field ?? [...dialog.querySelectorAll("button")].find(usable) ?? null;
}

function connectDialog(dialog) {
  // Runs after the code that opened the dialog, whatever the browser focused meanwhile
  // (a scrolling area, the dialog itself).
  new MutationObserver(() => {
    if (!dialog.open) return;
    const control = firstControl(dialog);
    if (control && document.activeElement !== control) control.focus();
  }).observe(dialog, { attributes: true, attributeFilter: ["open"] });
}

export function connectMenus({ root = document } = {}) {
  for (const menu of root.querySelectorAll("details.menu")) connectMenu(menu);
  for (const dialog of root.querySelectorAll("dialog")) connectDialog(dialog);
  return {};
}
